// The execute command: runs one statement with typed parameters on the client's
// connection and answers with every result row or with the error that ended it.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "database/database.h"
#include "database/messages.h"

namespace {

// Replaces whatever output holds, a result reply begun included, with the error reply.
void reply_error(protocol *p, int32_t code, const char *message) {
  int32_t length = static_cast<int32_t>(std::strlen(message));
  buffer_clear(p->output);
  frame_append(p->output, &wire::reply_error, 1);
  frame_append_int(p->output, code);
  frame_append_int(p->output, length);
  frame_append(p->output, message, length);
}

// The error reply with the given code and text; the statement is finalized after it.
void fail(protocol *p, int32_t code, const char *message) {
  reply_error(p, code, message);
  sqlite3_finalize(p->stmt);
  p->stmt = nullptr;
}

// The error the connection holds. The message belongs to the connection and is
// copied into the reply before the statement is finalized.
void fail_with_engine_error(protocol *p) { fail(p, sqlite3_errcode(p->db), sqlite3_errmsg(p->db)); }

// atoi's reading of the text (blanks, a sign, digits up to the first other
// byte, no digits giving 0), with the range check that atoi lacks. 0 or -1.
int parse_int32(const char *text, int32_t *out) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > 2147483648LL) return -1;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return -1;
  *out = static_cast<int32_t>(value);
  return 0;
}

enum bind_outcome { bound, bind_failed, integer_out_of_range, no_memory };

bind_outcome bind_parameter(protocol *p, int index, uint8_t type, counted_string value) {
  int result = SQLITE_OK;
  switch (type) {
    case wire::param_blob:
      result = sqlite3_bind_blob(p->stmt, index, value.bytes, value.length, SQLITE_STATIC);
      break;
    case wire::param_text:
      result =
          sqlite3_bind_text(p->stmt, index, reinterpret_cast<const char *>(value.bytes), value.length, SQLITE_STATIC);
      break;
    case wire::param_null:
      result = sqlite3_bind_null(p->stmt, index);
      break;
    case wire::param_int: {
      char *text = copy_counted_string(value.bytes, value.length);
      if (text == nullptr) return no_memory;
      int32_t number = 0;
      int parsed = parse_int32(text, &number);
      std::free(text);
      if (parsed != 0) return integer_out_of_range;
      result = sqlite3_bind_int(p->stmt, index, number);
      break;
    }
    default:
      // An unknown type binds nothing: the parameter stays NULL.
      break;
  }
  return result == SQLITE_OK ? bound : bind_failed;
}

// Reads and binds the announced entries after the SQL text. 0, or -1 after the
// error reply has been written.
int bind_parameters(protocol *p, int32_t position) {
  uint8_t ignored = 0;
  uint8_t count = 0;
  // Either byte may be missing: a payload that ends after the SQL text has no parameters.
  frame_get_byte(p->input, position, &ignored);
  position++;
  frame_get_byte(p->input, position, &count);
  position++;

  for (int entry = 0; entry < count; entry++) {
    uint8_t type = 0;
    counted_string value;
    if (frame_get_byte(p->input, position, &type) != 0) {
      fail(p, SQLITE_MISUSE, database_message::malformed_request);
      return -1;
    }
    position++;
    if (frame_get_string(p->input, position, &value) != 0) {
      fail(p, SQLITE_MISUSE, database_message::malformed_request);
      return -1;
    }
    position += 4 + value.length;
    switch (bind_parameter(p, entry + 1, type, value)) {
      case bound:
        break;
      case bind_failed:
        fail_with_engine_error(p);
        return -1;
      case integer_out_of_range:
        fail(p, SQLITE_MISMATCH, database_message::integer_out_of_range);
        return -1;
      case no_memory:
        fail(p, SQLITE_NOMEM, database_message::out_of_memory);
        return -1;
    }
  }
  return 0;
}

// Fills in the fields known only at the end of a result reply.
void complete_result(protocol *p, int32_t rows) {
  // The wire carries the low 32 bits of the 64-bit row id.
  auto row_id = static_cast<int32_t>(static_cast<uint32_t>(sqlite3_last_insert_rowid(p->db) & 0xFFFFFFFF));
  uint8_t *payload = frame_payload(p->output);
  wire::put_int32(payload + wire::result_rowid_offset, row_id);
  wire::put_int32(payload + wire::result_changes_offset, sqlite3_changes(p->db));
  wire::put_int32(payload + wire::result_rows_offset, rows);
}

void begin_result(protocol *p, int32_t columns) {
  frame_append(p->output, &wire::reply_result, 1);
  frame_append_int(p->output, 0);
  frame_append_int(p->output, 0);
  frame_append_int(p->output, 0);
  frame_append_int(p->output, columns);
}

enum row_outcome { row_written, row_too_large, row_no_memory };

row_outcome append_row(protocol *p, int32_t columns) {
  for (int32_t column = 0; column < columns; column++) {
    // The length first: it makes the engine turn a number into its text.
    int length = sqlite3_column_bytes(p->stmt, column);
    const void *bytes = sqlite3_column_blob(p->stmt, column);
    if (length > 0 && bytes == nullptr) return row_no_memory;
    if (frame_append_int(p->output, length) != 0 || frame_append(p->output, bytes, length) != 0) {
      return row_too_large;
    }
  }
  return row_written;
}

}  // namespace

char *copy_counted_string(const uint8_t *bytes, int32_t length) {
  size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const void *zero = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
  if (zero != nullptr) size = static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes);
  char *copy = static_cast<char *>(std::malloc(size + 1));
  if (copy == nullptr) return nullptr;
  if (size > 0) std::memcpy(copy, bytes, size);
  copy[size] = '\0';
  return copy;
}

int protocol_execute(protocol *p) {
  if (p->state < protocol_state_opened) {
    reply_error(p, 0, database_message::not_authenticated);
    return 0;
  }

  counted_string sql;
  if (frame_get_string(p->input, 1, &sql) != 0) {
    reply_error(p, SQLITE_MISUSE, database_message::malformed_request);
    return 0;
  }
  // Only the first statement of the text runs; the rest is ignored.
  if (sqlite3_prepare_v2(p->db, reinterpret_cast<const char *>(sql.bytes), sql.length, &p->stmt, nullptr) !=
      SQLITE_OK) {
    fail_with_engine_error(p);
    return 0;
  }
  if (p->stmt == nullptr) {
    // Blanks or comments only: nothing ran, an empty result says so.
    begin_result(p, 0);
    complete_result(p, 0);
    return 0;
  }

  int32_t columns = sqlite3_column_count(p->stmt);
  if (bind_parameters(p, 5 + sql.length) != 0) return 0;

  begin_result(p, columns);
  int32_t rows = 0;
  for (;;) {
    int result = sqlite3_step(p->stmt);
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_ROW) {
      fail_with_engine_error(p);
      return 0;
    }
    switch (append_row(p, columns)) {
      case row_written:
        rows++;
        break;
      case row_too_large:
        // The grown block is given back at once rather than after the reply.
        buffer_reset(p->output);
        fail(p, SQLITE_TOOBIG, database_message::result_too_large);
        return 0;
      case row_no_memory:
        fail(p, SQLITE_NOMEM, database_message::out_of_memory);
        return 0;
    }
  }
  complete_result(p, rows);
  sqlite3_finalize(p->stmt);
  p->stmt = nullptr;
  return 0;
}
