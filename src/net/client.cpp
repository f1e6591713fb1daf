// Moves bytes between a client's socket and its protocol, one call each way.
#include "net/client.h"

#include <cstdlib>

namespace {

// One read's worth; further bytes stay in the socket for the next pass.
constexpr int32_t receive_size = 1024;

}  // namespace

client *client_new(socket_handle s) {
  auto *c = static_cast<client *>(std::malloc(sizeof(client)));
  if (c == nullptr) std::abort();
  c->socket = s;
  c->protocol = protocol_new();
  return c;
}

void client_free(client *c) {
  socket_close(c->socket);
  protocol_free(c->protocol);
  std::free(c);
}

void client_free_element(void *element) { client_free(static_cast<client *>(element)); }

int32_t client_receive(client *c) {
  uint8_t area[receive_size];
  int32_t n = socket_receive(c->socket, area, receive_size);
  if (n > 0 && protocol_feed(c->protocol, area, n) != 0) return -1;
  return n;
}

int32_t client_send(client *c) {
  const uint8_t *start = nullptr;
  int32_t count = 0;
  protocol_pending_output(c->protocol, &start, &count);
  if (count == 0) return 0;
  int32_t sent = socket_send(c->socket, start, count);
  if (sent > 0) protocol_output_sent(c->protocol, sent);
  return sent;
}

void client_process(client *c) { protocol_process(c->protocol); }

int32_t client_request_ready(const client *c) { return protocol_request_ready(c->protocol); }

int32_t client_reply_pending(const client *c) { return protocol_reply_pending(c->protocol); }
