// Sockets on POSIX: BSD sockets, and poll for the readiness wait, so that
// descriptors above FD_SETSIZE work while the sets keep select's meaning.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void address_text(const sockaddr_in &address, char text[socket_address_text_size]) {
  if (inet_ntop(AF_INET, &address.sin_addr, text, socket_address_text_size) == nullptr) {
    std::strcpy(text, "0.0.0.0");
  }
}

// Closes a socket without losing the error code of the call that failed before.
void close_keeping_error(int s) {
  int saved = errno;
  close(s);
  errno = saved;
}

}  // namespace

int socket_library_start() { return 0; }

void socket_library_stop() {}

int socket_open_listener(uint16_t port, int backlog, socket_handle *listener,
                         const char **failed_call) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    *failed_call = "socket()";
    return -1;
  }
  // Without it a restart fails with "Address already in use" while connections
  // of the previous run sit in TIME_WAIT. Linux still refuses a second listener.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    *failed_call = "bind()";
    close_keeping_error(s);
    return -1;
  }
  if (listen(s, backlog) != 0) {
    *failed_call = "listen()";
    close_keeping_error(s);
    return -1;
  }
  *listener = s;
  return 0;
}

socket_handle socket_accept(socket_handle listener, char peer[socket_address_text_size]) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  int s = accept(static_cast<int>(listener), reinterpret_cast<sockaddr *>(&address), &size);
  if (s < 0) return invalid_socket;
  address_text(address, peer);
  return s;
}

int set_non_block(socket_handle s) {
  int flags = fcntl(static_cast<int>(s), F_GETFL);
  if (flags < 0) return -1;
  if (fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return 0;
}

int socket_peer_address(socket_handle s, char text[socket_address_text_size]) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    return -1;
  }
  address_text(address, text);
  return 0;
}

int32_t socket_receive(socket_handle s, uint8_t *area, int32_t count) {
  return static_cast<int32_t>(recv(static_cast<int>(s), area, static_cast<size_t>(count), 0));
}

int32_t socket_send(socket_handle s, const uint8_t *bytes, int32_t count) {
  return static_cast<int32_t>(
      send(static_cast<int>(s), bytes, static_cast<size_t>(count), MSG_NOSIGNAL));
}

void socket_close(socket_handle s) { close(static_cast<int>(s)); }

int socket_wait(socket_set *readable, socket_set *writable, socket_handle /*highest*/,
                int timeout_ms) {
  // One entry per distinct socket; a socket in both sets asks for both events.
  pollfd entries[2 * socket_set_size];
  int read_entry[socket_set_size];
  int write_entry[socket_set_size];
  nfds_t used = 0;
  for (uint32_t i = 0; i < readable->count; i++) {
    entries[used] = pollfd{static_cast<int>(readable->sockets[i]), POLLIN, 0};
    read_entry[i] = static_cast<int>(used++);
  }
  for (uint32_t i = 0; i < writable->count; i++) {
    int fd = static_cast<int>(writable->sockets[i]);
    nfds_t found = 0;
    while (found < used && entries[found].fd != fd) found++;
    if (found == used) entries[used++] = pollfd{fd, 0, 0};
    entries[found].events |= POLLOUT;
    write_entry[i] = static_cast<int>(found);
  }

  int ready = poll(entries, used, timeout_ms);
  if (ready <= 0) {
    readable->count = 0;
    writable->count = 0;
    return ready < 0 ? -1 : 0;
  }

  // The conditions under which select marks a descriptor readable or writable.
  int total = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < readable->count; i++) {
    if (entries[read_entry[i]].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      readable->sockets[kept++] = readable->sockets[i];
    }
  }
  readable->count = kept;
  total += static_cast<int>(kept);
  kept = 0;
  for (uint32_t i = 0; i < writable->count; i++) {
    if (entries[write_entry[i]].revents & (POLLOUT | POLLERR | POLLNVAL)) {
      writable->sockets[kept++] = writable->sockets[i];
    }
  }
  writable->count = kept;
  total += static_cast<int>(kept);
  return total;
}

uint32_t socket_last_error() { return static_cast<uint32_t>(errno); }

int socket_error_would_block(uint32_t code) {
  return code == EAGAIN || code == EWOULDBLOCK ? 1 : 0;
}
