// Sockets on Windows: Windows Sockets 1.1, and select over fd_sets of 64.
#include "platform/socket.h"

#include <winsock2.h>

#include <cstring>

// The build stops here unless socket_set holds exactly as many sockets as the platform's fd_set,
// so set_from can copy every entry and select can report on all of them.
static_assert(FD_SETSIZE == socket_set_size, "the read set holds the platform's fd_set");

namespace {

// inet_ntoa returns text in storage that Winsock reuses on the next call, so it is copied at once.
// strncpy plus the forced terminator cut a longer text to socket_address_text_size - 1 characters.
void address_text(const sockaddr_in &address, char text[socket_address_text_size]) {
  const char *dotted = inet_ntoa(address.sin_addr);
  if (dotted == nullptr) dotted = "0.0.0.0";
  std::strncpy(text, dotted, socket_address_text_size - 1);
  text[socket_address_text_size - 1] = '\0';
}

// Closes a socket without losing the error code of the call that failed before.
void close_keeping_error(SOCKET s) {
  int saved = WSAGetLastError();
  closesocket(s);
  WSASetLastError(saved);
}

// A Windows fd_set is a count followed by an array of sockets, so filling fd_array and fd_count
// directly gives select the sockets in the caller's order.
void set_from(fd_set *target, const socket_set *source) {
  target->fd_count = 0;
  for (uint32_t i = 0; i < source->count && i < FD_SETSIZE; i++) {
    target->fd_array[target->fd_count++] = static_cast<SOCKET>(source->sockets[i]);
  }
}

// Keeps in `set` only the sockets that select left in `ready`, in their order.
int keep_ready(socket_set *set, fd_set *ready) {
  // Compacts in place. kept never passes i, so a write never overtakes a read. Example: sockets
  // {5, 7, 9} with only 7 ready become {7}, count 1, and 1 is returned.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < set->count; i++) {
    if (FD_ISSET(static_cast<SOCKET>(set->sockets[i]), ready)) set->sockets[kept++] = set->sockets[i];
  }
  set->count = kept;
  return static_cast<int>(kept);
}

}  // namespace

// Asks for Windows Sockets 1.1. This must succeed before any other call in this file, and each
// success is paired with one socket_library_stop. WSAStartup returns its error code directly, and
// that code is dropped here.
int socket_library_start() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 0 : -1;
}

void socket_library_stop() { WSACleanup(); }

// On failure, failed_call names the step that failed. socket_last_error still returns that step's
// code because the socket is closed with close_keeping_error. listener is written only on success.
int socket_open_listener(uint16_t port, int backlog, socket_handle *listener, const char **failed_call) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    *failed_call = "socket()";
    return -1;
  }
  // Without it another program could bind the same port (with SO_REUSEADDR, or
  // on one address of the host) and take the server's connections.
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on) ==
      SOCKET_ERROR) {
    *failed_call = "setsockopt()";
    close_keeping_error(s);
    return -1;
  }

  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  // The listener binds on every local IPv4 address. Port and address go into network byte order,
  // so port 8080 is stored as the bytes 0x1F 0x90.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == SOCKET_ERROR) {
    *failed_call = "bind()";
    close_keeping_error(s);
    return -1;
  }
  if (listen(s, backlog) == SOCKET_ERROR) {
    *failed_call = "listen()";
    close_keeping_error(s);
    return -1;
  }
  *listener = static_cast<socket_handle>(s);
  return 0;
}

// peer is filled only for an accepted connection. On failure the result is invalid_socket and peer
// is left as it was.
socket_handle socket_accept(socket_handle listener, char peer[socket_address_text_size]) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  int size = sizeof address;
  SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr *>(&address), &size);
  if (s == INVALID_SOCKET) return invalid_socket;
  address_text(address, peer);
  return static_cast<socket_handle>(s);
}

// With FIONBIO set to 1, a call that would block returns at once with WSAEWOULDBLOCK, which
// socket_error_would_block recognises.
int set_non_block(socket_handle s) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == SOCKET_ERROR ? -1 : 0;
}

int socket_peer_address(socket_handle s, char text[socket_address_text_size]) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  int size = sizeof address;
  if (getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&address), &size) == SOCKET_ERROR) return -1;
  address_text(address, text);
  return 0;
}

// Returns recv's result: the byte count, 0 when the peer has closed, or SOCKET_ERROR.
int32_t socket_receive(socket_handle s, uint8_t *area, int32_t count) {
  return recv(static_cast<SOCKET>(s), reinterpret_cast<char *>(area), count, 0);
}

// send may accept fewer than count bytes; its return value is the number actually taken.
int32_t socket_send(socket_handle s, const uint8_t *bytes, int32_t count) {
  return send(static_cast<SOCKET>(s), reinterpret_cast<const char *>(bytes), count, 0);
}

void socket_close(socket_handle s) { closesocket(static_cast<SOCKET>(s)); }

// Both sets are passed in and rewritten: on return each holds only its ready sockets, and the sum
// of both counts is returned. Example: 2500 ms becomes 2 s and 500000 µs.
int socket_wait(socket_set *readable, socket_set *writable, socket_handle highest, int timeout_ms) {
  fd_set read_ready, write_ready;
  set_from(&read_ready, readable);
  set_from(&write_ready, writable);
  timeval timeout;
  timeout.tv_sec = timeout_ms / 1000;
  timeout.tv_usec = (timeout_ms % 1000) * 1000;
  // Windows ignores the first argument; it is given as select's contract has it.
  int ready = select(static_cast<int>(highest + 1), &read_ready, &write_ready, nullptr, &timeout);
  // A timeout (0) or a failure (-1) empties both sets, so the caller sees nothing ready. After a
  // failure, socket_last_error gives the code.
  if (ready <= 0) {
    readable->count = 0;
    writable->count = 0;
    return ready < 0 ? -1 : 0;
  }
  return keep_ready(readable, &read_ready) + keep_ready(writable, &write_ready);
}

uint32_t socket_last_error() { return static_cast<uint32_t>(WSAGetLastError()); }

int socket_error_would_block(uint32_t code) { return code == WSAEWOULDBLOCK ? 1 : 0; }
