// The client side of the wire protocol: connect, greet, open or create a
// database with the challenge answer, and execute statements with typed parameters.
//
// Every call that waits on the network is bounded by the connection's time-out;
// nothing blocks forever. Calls return 0 on success and -1 on failure, and on
// failure fill the caller's `client_error`, whose `kind` says what went wrong.
// A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"

inline constexpr int client_default_port = 4000;
inline constexpr int client_default_timeout_ms = 30000;

enum class client_error_kind {
  none,
  invalid_argument,  // the call was refused before anything was sent (bad value, request too large)
  connect_failed,    // host not resolved, connection refused or unreachable
  not_connected,     // the connection is closed, or unusable after an earlier loss, breach or time-out
  connection_lost,   // the peer closed or reset the connection, or a send or receive failed
  protocol_breach,   // the peer sent bytes that are not a valid reply to the request
  timed_out,         // the call's time-out passed before the reply was complete
  open_refused,      // the server answered an open or create request with its failure status
  engine,            // the server answered an execute request with the engine's code and message
};

struct client_error {
  client_error_kind kind = client_error_kind::none;
  int32_t code = 0;     // the engine's result code; meaningful for `engine` only
  std::string message;  // the engine's message for `engine`, otherwise a description
};

// The name of an error kind, for messages ("connection lost", "time-out", ...).
const char *client_error_kind_name(client_error_kind kind);

// One parameter of an execute request: a type byte and its value bytes.
// The type is normally one of wire::param_blob, param_int, param_null, param_text;
// any other byte is sent as it is (the server then leaves the parameter NULL).
struct client_param {
  uint8_t type;
  std::string value;
};

client_param param_blob(std::string_view bytes);
client_param param_int(int32_t value);
client_param param_null();
client_param param_text(std::string_view text);

// A result reply. Owns the reply's bytes; the values are views into them, in
// row-major order, valid while the result lives and is not reused for another call.
// The wire carries no types: NULL, an empty text and a zero-length blob all read as "".
struct client_result {
  int32_t row_id = 0;        // low 32 bits of the connection's last insert row id
  int32_t change_count = 0;  // rows changed by the connection's most recent INSERT, UPDATE or DELETE
  int32_t row_count = 0;
  int32_t column_count = 0;
  std::vector<uint8_t> payload;
  std::vector<std::string_view> values;  // row_count * column_count views into payload
};

// The value at (row, column); both must be in range.
std::string_view result_value(const client_result &result, int32_t row, int32_t column);

// An open connection. Owns its socket; client_close (or the destructor) closes it.
// `timeout_ms` bounds each later call that waits on the network, from its start
// to its end; it may be changed between calls and must be positive.
struct client_connection {
  int socket = -1;
  int timeout_ms = client_default_timeout_ms;
  bool greeted = false;
  uint8_t challenge[wire::challenge_size] = {};
  std::vector<uint8_t> request;  // reused for every request to avoid an allocation per call

  client_connection() = default;
  client_connection(const client_connection &) = delete;
  client_connection &operator=(const client_connection &) = delete;
  ~client_connection();
};

// Opens a TCP connection to host (a name or an IPv4 address) and port, waiting at
// most timeout_ms (positive) for it; sets the connection's time-out to timeout_ms.
// A connection that is still open is closed first. A host name is looked up with
// the system's resolver, whose own time-outs bound that step.
int client_connect(client_connection &connection, const char *host, int port, int timeout_ms,
                   client_error &error);

// Sends the greeting and reads the 16-byte challenge. Once per connection, before
// client_open.
int client_greet(client_connection &connection, client_error &error);

// Opens (create false) or creates and opens (create true) the database `name` as
// `user`. The password never travels: the request carries the HMAC-MD5 of the
// challenge keyed with MD5(password). Failure kind open_refused covers every
// reason the server has (bad credentials, bad name, missing file): its reply says
// nothing more. The connection stays usable after a refusal.
int client_open(client_connection &connection, std::string_view name, std::string_view user,
                std::string_view password, bool create, client_error &error);

// Runs the first statement in `sql` with `params` (at most 255) and fills `result`
// (its earlier contents are replaced). Needs a greeted connection; before an open
// the server answers with an engine error of code 0. Failure kind engine carries the engine's
// code and message; the connection stays usable after it.
int client_execute(client_connection &connection, std::string_view sql,
                   const std::vector<client_param> &params, client_result &result,
                   client_error &error);
int client_execute(client_connection &connection, std::string_view sql, client_result &result,
                   client_error &error);

// Closes the socket; safe to call on a closed connection.
void client_close(client_connection &connection);

// After a connection loss, protocol breach or time-out the connection is closed:
// the state of the stream is unknown, so every later call fails with not_connected.

// Lower-level pieces, for tests that speak the wire on purpose.

// Sends `bytes` as they are (no framing), within the connection's time-out.
int client_send_raw(client_connection &connection, std::string_view bytes, client_error &error);
// Reads one reply frame and gives its payload, within the connection's time-out.
int client_read_frame(client_connection &connection, std::vector<uint8_t> &payload,
                      client_error &error);

// The 16-byte answer to a challenge for a password; 0 or -1 (digest failure).
int client_challenge_answer(const uint8_t challenge[wire::challenge_size], std::string_view password,
                            uint8_t answer[wire::challenge_size]);

// Whole request frames, header included, as they go on the wire. -1 with kind
// invalid_argument when the request would not fit its frame.
int request_encode_open(std::vector<uint8_t> &frame, bool create, std::string_view name,
                        std::string_view user, const uint8_t answer[wire::challenge_size], client_error &error);
int request_encode_execute(std::vector<uint8_t> &frame, std::string_view sql,
                           const std::vector<client_param> &params, client_error &error);

// Decodes an execute reply payload (taking it over) into `result`; an error reply
// gives kind engine, a payload that is neither well-formed reply gives protocol_breach.
int reply_decode_execute(std::vector<uint8_t> &&payload, client_result &result, client_error &error);
