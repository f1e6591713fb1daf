// The per-connection protocol state machine: takes the greeting, assembles one
// request frame at a time from chunks of any size, dispatches it by its command
// byte and holds the reply until the network layer has sent all of it.
#pragma once

#include <cstdint>

#include "protocol/buffer.h"
#include "protocol/wire.h"

struct sqlite3;
struct sqlite3_stmt;

enum protocol_state : int32_t {
  protocol_state_new = 0,
  protocol_state_greeted = 1,
  protocol_state_opened = 2,  // an open or create request reached the engine
};

struct protocol {
  int32_t state;
  uint8_t challenge[wire::challenge_size];
  buffer *input;           // the request being assembled, or the complete request
  buffer *output;          // the reply frame
  int32_t request_ready;   // 1 while input holds a complete, unprocessed request
  int32_t reply_pending;   // 1 while output holds a reply not yet sent in full
  int32_t bytes_sent;      // bytes of output already sent
  sqlite3 *db;             // owned; set by the open command
  sqlite3_stmt *stmt;      // only while the execute command runs
};

// A fresh protocol in state 0. Aborts the process when the heap is exhausted.
protocol *protocol_new();
// Frees both buffers, then closes the database, then the record.
void protocol_free(protocol *p);

// Takes one received chunk (count >= 1). -1 means the peer broke the protocol:
// the caller drops the connection without a reply.
int protocol_feed(protocol *p, const uint8_t *bytes, int32_t count);
int32_t protocol_request_ready(const protocol *p);
int32_t protocol_reply_pending(const protocol *p);
// Serves the held request; only while request_ready is 1 and reply_pending is 0.
void protocol_process(protocol *p);
// The unsent rest of the reply, header included; valid until protocol_output_sent.
void protocol_pending_output(protocol *p, const uint8_t **start, int32_t *count);
// Records count (>= 1) more bytes as sent; releases the reply when all have gone.
void protocol_output_sent(protocol *p, int32_t count);
// Answers the greeting with a fresh challenge; -1 when no random bytes could be had.
int protocol_greet(protocol *p);
