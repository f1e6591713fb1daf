// The listener and the event loop: one thread, one wait per pass over the
// listener and every client, each request served to completion inside a pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/client.h"
#include "net/list.h"
#include "platform/socket.h"

struct server {
  socket_handle listen_socket;  // invalid_socket when there is none
  socket_handle highest_socket;  // highest of the listener and every client's socket
  socket_set read_set;  // the listener at index 0, then clients in order of acceptance
  list *clients;        // owns every client through client_free_element
};

// 0 at start; set to 1, once, to end server_run. The loop reads it before every
// pass; a store from a signal handler or another thread is seen within one wait.
extern std::atomic<int> stop_requested;

// Wait of one pass; also the longest a stop request waits for the loop.
inline constexpr int server_poll_timeout_ms = 300;
inline constexpr int server_listen_backlog = 5;

// A server without a listener and with an empty client list. Aborts without memory.
server *server_new();
// Closes the listener if there is one and frees every client with the list.
void server_free(server *s);
// Opens the listener on every IPv4 interface and watches it first. 0 or -1
// (logged with the failing call's name).
int server_listen(server *s, uint16_t port);
// Accepts one connection and makes it a client; a connection that finds every
// place in the read set taken is closed at once.
void server_accept(server *s);
// Unwatches the client and frees it (closing its socket and its database).
// The client must not be used afterwards.
void server_drop_client(server *s, client *c);
// One pass of the loop.
void server_poll(server *s);
// The whole run: listens on the Port setting and polls until stop_requested is
// set. `on_listening`, when given, is called once the listener is open (a host
// reports readiness there). 0 after a stop, -1 when the listener could not be opened.
int server_run(void (*on_listening)() = nullptr);
