// The two database commands that the protocol dispatches to, and the checks
// they rely on. Each command reads its request from the protocol's input frame
// and writes exactly one reply frame into its output, whatever happens.
#pragma once

#include <cstdint>

#include "protocol/buffer.h"
#include "protocol/protocol.h"

// Serves a 'C' (create = 1) or 'O' (create = 0) request; 0 when the database
// was opened, -1 otherwise. The reply is one status byte either way.
int protocol_open_database(protocol *p, int create);
// Closes the connection that p->db holds, if any; always 0.
int protocol_close_database(protocol *p);
// Serves an 'E' request: the result reply or the error reply; always 0.
int protocol_execute(protocol *p);

// The data directory text ending with the platform's separator, or null when it
// is not set. Lies in a static area that the next call overwrites.
const char *get_data_dir();
// 0 admits the client, -1 refuses it.
int check_credentials(protocol *p, counted_string user, counted_string password);
// 0 when the name may become part of a file path, -1 otherwise.
int check_database_name(const uint8_t *name, int32_t length);
// A new zero-terminated heap copy of the bytes, cut at an inner zero byte; null
// without memory. The caller frees it with free().
char *copy_counted_string(const uint8_t *bytes, int32_t length);
