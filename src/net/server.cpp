// The server loop: accepts connections, reads each ready client once, processes
// a waiting request only when its socket is writable, and drops clients that end.
#include "net/server.h"

#include <cstdlib>

#include "diag/log.h"
#include "platform/settings.h"

std::atomic<int> stop_requested{0};

namespace {

// Later entries shift down one place, so the listener stays at index 0 and clients stay in order
// of acceptance. A socket that is absent leaves the set unchanged.
void read_set_remove(socket_set *set, socket_handle socket) {
  for (uint32_t i = 0; i < set->count; i++) {
    if (set->sockets[i] != socket) continue;
    for (uint32_t j = i + 1; j < set->count; j++) set->sockets[j - 1] = set->sockets[j];
    set->count--;
    return;
  }
}

}  // namespace

server *server_new() {
  auto *s = static_cast<server *>(std::calloc(1, sizeof(server)));
  if (s == nullptr) std::abort();
  s->listen_socket = invalid_socket;
  s->highest_socket = invalid_socket;
  s->clients = list_new();
  // From here the list owns the clients: list_remove and list_free hand each one to
  // client_free_element.
  s->clients->free_callback = client_free_element;
  return s;
}

void server_free(server *s) {
  if (s->listen_socket != invalid_socket) socket_close(s->listen_socket);
  list_free(s->clients);
  std::free(s);
}

int server_listen(server *s, uint16_t port) {
  const char *failed_call = nullptr;
  if (socket_open_listener(port, server_listen_backlog, &s->listen_socket, &failed_call) != 0) {
    // socket_open_listener keeps the failing call's code, so socket_last_error still reports it
    // here.
    log_system_error(failed_call, format_system_error(socket_last_error()));
    // Kept invalid so that server_free closes nothing.
    s->listen_socket = invalid_socket;
    return -1;
  }
  s->highest_socket = s->listen_socket;
  s->read_set.count = 1;
  s->read_set.sockets[0] = s->listen_socket;
  return 0;
}

void server_accept(server *s) {
  char peer[socket_address_text_size] = "";
  socket_handle socket = socket_accept(s->listen_socket, peer);
  if (socket == invalid_socket) {
    log_system_error("accept()", format_system_error(socket_last_error()));
    return;
  }
  // Taken off the backlog and closed rather than left waiting unwatched: the
  // peer learns at once that the server is full.
  if (s->read_set.count >= socket_set_size) {
    // The listener takes one place in the set, so at most socket_set_size - 1 clients fit: 63 with
    // 64 places.
    log_debug("Client refused from %s: %d clients connected", peer, socket_set_size - 1);
    socket_close(socket);
    return;
  }
  if (set_non_block(socket) != 0) {
    log_system_error("set_non_block()", format_system_error(socket_last_error()));
    socket_close(socket);
    return;
  }
  if (socket > s->highest_socket) s->highest_socket = socket;
  s->read_set.sockets[s->read_set.count++] = socket;
  list_append(s->clients, client_new(socket));
  log_debug("New client connected from %s", peer);
}

void server_drop_client(server *s, client *c) {
  socket_handle socket = c->socket;
  char peer[socket_address_text_size] = "unknown";
  socket_peer_address(socket, peer);
  log_debug("Client dropped connection from %s", peer);

  // The socket was copied first because list_remove frees c through the callback. After that, only
  // the copy is used.
  read_set_remove(&s->read_set, socket);
  list_remove(s->clients, c);

  // Recomputed from the listener and the remaining clients. For example, with listener 3 and
  // clients 5 and 7, dropping 7 leaves 5.
  if (socket == s->highest_socket) {
    s->highest_socket = s->listen_socket;
    for (list_node *node = s->clients->head; node != nullptr; node = node->next) {
      auto *other = static_cast<client *>(node->element);
      if (other->socket > s->highest_socket) s->highest_socket = other->socket;
    }
  }
}

void server_poll(server *s) {
  // A copy, because socket_wait shrinks both sets to their ready sockets while read_set must keep
  // every socket.
  socket_set readable = s->read_set;
  socket_set writable;
  writable.count = 0;
  for (list_node *node = s->clients->head; node != nullptr; node = node->next) {
    auto *c = static_cast<client *>(node->element);
    // Only clients with a request to process or a reply to send are watched for writing. Watching
    // idle sockets, which are usually writable, would end nearly every wait at once.
    if (!client_request_ready(c) && !client_reply_pending(c)) continue;
    if (writable.count < socket_set_size) writable.sockets[writable.count++] = c->socket;
  }

  // A time-out, or a failure such as a signal, ends the pass; server_run then checks
  // stop_requested.
  if (socket_wait(&readable, &writable, s->highest_socket, server_poll_timeout_ms) <= 0) return;

  // One accept ends the pass; clients ready in the same wait are served next pass.
  if (socket_set_has(&readable, s->listen_socket)) {
    server_accept(s);
    return;
  }

  list_node *node = s->clients->head;
  while (node != nullptr) {
    auto *c = static_cast<client *>(node->element);
    node = node->next;  // taken first: the client may be dropped below
    if (socket_set_has(&readable, c->socket)) {
      // Zero or less from client_receive drops the client, and continue skips the writable check
      // on the freed client.
      if (client_receive(c) <= 0) {
        server_drop_client(s, c);
        continue;
      }
    }
    if (socket_set_has(&writable, c->socket)) {
      // A request is processed only after the previous reply has gone out. A send that would block
      // keeps the client for a later pass.
      if (client_request_ready(c) && !client_reply_pending(c)) client_process(c);
      if (client_send(c) == -1 && !socket_error_would_block(socket_last_error())) {
        server_drop_client(s, c);
      }
    }
  }
}

int server_run(void (*on_listening)()) {
  // A failed start is logged and the run goes on; the library is stopped only if it started, once
  // per start.
  bool library_started = socket_library_start() == 0;
  if (!library_started) log_system_error("server_run()", "WSAStartup() error");

  server *s = server_new();
  int result = -1;
  int port = settings_port();
  // -1 means a Port value is set but is not a port; result stays -1 and the run goes straight to
  // cleanup.
  if (port < 0) {
    log_error("The %s setting is not a TCP port number", setting_port);
  } else {
    result = server_listen(s, static_cast<uint16_t>(port));
  }
  if (result == 0) {
    log_notice("Velmora Server succesfully started");
    if (on_listening != nullptr) on_listening();
    while (stop_requested.load() == 0) server_poll(s);
  }
  server_free(s);
  if (library_started) socket_library_stop();
  log_notice("Velmora Server stopped");
  return result;
}
