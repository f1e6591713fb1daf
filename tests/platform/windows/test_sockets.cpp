// Loopback test helpers on Windows: Winsock, started once for the test process.
#include "test_sockets.h"

#include <winsock2.h>

namespace {

// Winsock counts its starts; this one lasts as long as the process.
void start_once() {
  // The static initializer runs once, so Winsock is started at most once per process; if that
  // start fails it is not retried.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
  }();
  (void)started;
}

}  // namespace

int test_socket_port(socket_handle s) {
  start_once();
  sockaddr_in address{};
  int size = sizeof address;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

// The address's port is left at zero, so bind lets the system choose a free loopback port, which
// is read back before the socket is closed.
int test_free_port() {
  start_once();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  // If socket() failed, bind fails on the invalid handle and the function returns -1.
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    port = test_socket_port(static_cast<socket_handle>(s));
  }
  closesocket(s);
  return port;
}

socket_handle test_connect_loopback(int port) {
  start_once();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return invalid_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port goes into network byte order; a value outside 0 to 65535 wraps in the u_short cast.
  address.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    closesocket(s);
    return invalid_socket;
  }
  return static_cast<socket_handle>(s);
}
