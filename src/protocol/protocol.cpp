// The protocol state machine. Requests and replies strictly alternate: a request
// is processed only after the previous reply has left in full.
#include "protocol/protocol.h"

#include <cstdlib>

#include "database/database.h"
#include "platform/crypto.h"

protocol *protocol_new() {
  auto *p = static_cast<protocol *>(std::calloc(1, sizeof(protocol)));
  if (p == nullptr) std::abort();
  p->state = protocol_state_new;
  p->input = buffer_new();
  p->output = buffer_new();
  return p;
}

void protocol_free(protocol *p) {
  if (p == nullptr) return;
  buffer_free(p->input);
  buffer_free(p->output);
  protocol_close_database(p);
  std::free(p);
}

int protocol_greet(protocol *p) {
  // The challenge keys the credential check, so it must not be predictable.
  if (crypto_random_bytes(p->challenge, sizeof p->challenge) != 0) return -1;
  buffer_clear(p->output);
  frame_append(p->output, p->challenge, sizeof p->challenge);
  p->state = protocol_state_greeted;
  p->request_ready = 0;
  p->reply_pending = 1;
  return 0;
}

int protocol_feed(protocol *p, const uint8_t *bytes, int32_t count) {
  if (p->request_ready) return -1;
  if (p->state == protocol_state_new) {
    if (count == 1 && bytes[0] == wire::greeting) return protocol_greet(p);
    return -1;
  }

  int32_t taken = 0;
  while (taken < count && buffer_length(p->input) < wire::header_size) {
    buffer_append(p->input, bytes + taken, 1);
    taken++;
  }
  if (buffer_length(p->input) < wire::header_size) return 0;

  int32_t declared = frame_payload_length(p->input);
  // A header that could never complete ends the connection at once, like one
  // over the limit before the open step.
  if (declared < 0) return -1;
  if (p->state < protocol_state_opened && declared > wire::max_payload_before_open) return -1;
  if (declared > wire::max_payload) return -1;

  int32_t held = static_cast<int32_t>(buffer_length(p->input)) - wire::header_size;
  int32_t wanted = declared - held;
  int32_t available = count - taken;
  int32_t copy = wanted < available ? wanted : available;
  if (copy > 0) {
    if (buffer_append(p->input, bytes + taken, copy) != 0) return -1;
    held += copy;
  }
  // Bytes after a completed frame are discarded.
  if (held == declared) p->request_ready = 1;
  return 0;
}

int32_t protocol_request_ready(const protocol *p) { return p->request_ready; }

int32_t protocol_reply_pending(const protocol *p) { return p->reply_pending; }

void protocol_process(protocol *p) {
  uint8_t code = 0;
  frame_get_byte(p->input, 0, &code);
  switch (code) {
    case wire::command_create:
      protocol_open_database(p, 1);
      break;
    case wire::command_open:
      protocol_open_database(p, 0);
      break;
    case wire::command_execute:
      protocol_execute(p);
      break;
    default:
      buffer_clear(p->output);
      frame_printf(p->output, "Invalid command code (%c)", code);
      break;
  }
  buffer_clear(p->input);
  p->request_ready = 0;
  p->reply_pending = 1;
}

void protocol_pending_output(protocol *p, const uint8_t **start, int32_t *count) {
  *start = buffer_data(p->output) + p->bytes_sent;
  *count = p->reply_pending ? static_cast<int32_t>(buffer_length(p->output)) - p->bytes_sent : 0;
}

void protocol_output_sent(protocol *p, int32_t count) {
  p->bytes_sent += count;
  if (p->bytes_sent < static_cast<int32_t>(buffer_length(p->output))) return;
  buffer_reset(p->output);
  p->reply_pending = 0;
  p->bytes_sent = 0;
}
