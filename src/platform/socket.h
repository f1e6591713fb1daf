// TCP sockets and the readiness wait of the server loop. POSIX implements it
// with BSD sockets and poll, Windows with Windows Sockets 1.1 and select.
// Every call that fails leaves its error code for socket_last_error().
#pragma once

#include <cstddef>
#include <cstdint>

// A socket: a file descriptor on POSIX, a SOCKET on Windows. Wide enough for both.
using socket_handle = intptr_t;

// No socket; the same value as Windows' INVALID_SOCKET (all bits set).
inline constexpr socket_handle invalid_socket = -1;

// The most sockets one set can hold: Windows' FD_SETSIZE.
inline constexpr int socket_set_size = 64;

// A set of sockets in the layout of Windows' fd_set: a count, then the sockets
// in order. Unused entries hold no meaning.
struct socket_set {
  uint32_t count;
  socket_handle sockets[socket_set_size];
};

// Longest dotted IPv4 address text, terminator included.
inline constexpr size_t socket_address_text_size = 16;

// Starts the socket library (WSAStartup asking for version 1.1). 0 or -1.
// POSIX has nothing to start and gives 0.
int socket_library_start();
// Ends what socket_library_start started; call once for each successful start.
void socket_library_stop();

// Opens a listening TCP socket on every IPv4 interface at the port, with the
// given backlog, in blocking mode. POSIX sets SO_REUSEADDR first, so that a
// restart does not fail while old connections linger in TIME_WAIT.
// On failure the socket is closed, nothing is returned in `listener`, `failed_call`
// names the call that failed ("socket()", "bind()" or "listen()"), socket_last_error()
// still gives that call's code, and the result is -1.
int socket_open_listener(uint16_t port, int backlog, socket_handle *listener,
                         const char **failed_call);

// Accepts one connection from a listener that was reported readable. The new
// socket, or invalid_socket on failure; `peer` receives the peer's dotted IPv4 address.
socket_handle socket_accept(socket_handle listener, char peer[socket_address_text_size]);

// Puts the socket into non-blocking mode. 0 or -1.
int set_non_block(socket_handle s);

// The dotted IPv4 address of the socket's peer. 0, or -1 when the system
// cannot tell any more (the text is then left as it was).
int socket_peer_address(socket_handle s, char text[socket_address_text_size]);

// One recv of at most `count` bytes: the bytes read, 0 when the peer closed, -1 on failure.
int32_t socket_receive(socket_handle s, uint8_t *area, int32_t count);
// One send of `count` bytes: the bytes the socket took, -1 on failure. A peer
// that has gone is a failure, never a signal that ends the process.
int32_t socket_send(socket_handle s, const uint8_t *bytes, int32_t count);

void socket_close(socket_handle s);

// Waits at most timeout_ms until a socket of `readable` can be read (a pending
// connection, data, the peer's close or an error count as readable) or one of
// `writable` can be written. `highest` is the highest socket in either set
// (select's first argument less one; implementations that do not need it ignore it).
// Returns the number of ready sockets and leaves in each set only its ready
// sockets, in their order; 0 on time-out and -1 on failure, with both sets
// then empty. An interrupting signal counts as a failure.
int socket_wait(socket_set *readable, socket_set *writable, socket_handle highest,
                int timeout_ms);

// 1 when the set holds the socket, otherwise 0.
int socket_set_has(const socket_set *set, socket_handle s);

// The error code of the calling thread's last failed socket call (errno on
// POSIX, WSAGetLastError on Windows); what format_system_error takes.
uint32_t socket_last_error();
// 1 when the code says that the call would have blocked, otherwise 0.
int socket_error_would_block(uint32_t code);
