// Loopback test helpers on POSIX: BSD sockets.
#include "test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Loopback TCP helpers for tests on BSD sockets. test_free_port binds a throwaway socket to
// loopback with port zero, so the system picks a free port, reads that port back through
// test_socket_port and closes the socket. test_connect_loopback opens a client connection to a
// loopback port and returns invalid_socket when creating or connecting fails.
int test_socket_port(socket_handle s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr *>(&address), &size) != 0) return -1;
  // The port is stored in network byte order, so ntohs turns it into the plain number.
  return ntohs(address.sin_port);
}

int test_free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) port = test_socket_port(s);
  close(s);
  return port;
}

socket_handle test_connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return invalid_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect closes its socket before returning, so the caller never owns a half-made
  // handle.
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return invalid_socket;
  }
  return s;
}
