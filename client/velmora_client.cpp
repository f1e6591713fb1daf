// The client side of the wire protocol over a POSIX socket, every wait bounded
// by poll with the time that is left of the call's time-out.
#include "velmora_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "protocol/wire.h"

namespace {

using steady = std::chrono::steady_clock;

// Fills every field of error and returns -1, so callers can fail in a single return statement.
int fail(client_error &error, client_error_kind kind, std::string message, int32_t code = 0) {
  error.kind = kind;
  error.code = code;
  error.message = std::move(message);
  return -1;
}

std::string errno_text(const char *what, int code) { return std::string(what) + ": " + std::strerror(code); }

// Milliseconds left until the deadline, 0 when it has passed.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  // A deadline already passed yields 0, which makes poll return at once and report the time-out.
  return left > 0 ? static_cast<int>(left) : 0;
}

// A failure that leaves the stream in an unknown state closes the connection, so
// that no later call reads the rest of an old reply as its own.
int fail_closed(client_connection &connection, client_error &error, client_error_kind kind,
                std::string message) {
  // Closes before filling the error, so the connection is already unusable when the caller sees
  // the failure.
  client_close(connection);
  return fail(error, kind, std::move(message));
}

// Waits until the socket is ready for `events`; 0, or -1 with the connection closed.
int wait_ready(client_connection &connection, short events, steady::time_point deadline,
               client_error &error) {
  // Loops only on EINTR; each retry recomputes the time left, so interruptions never stretch the
  // deadline.
  for (;;) {
    pollfd p{connection.socket, events, 0};
    int left = remaining_ms(deadline);
    int n = poll(&p, 1, left);
    if (n > 0) return 0;
    // poll returning 0 means the remaining time ran out.
    if (n == 0) return fail_closed(connection, error, client_error_kind::timed_out, "time-out waiting for the server");
    if (errno != EINTR) return fail_closed(connection, error, client_error_kind::connection_lost, errno_text("poll", errno));
  }
}

// The socket is non-blocking, so a full send buffer gives EAGAIN and the loop waits for POLLOUT
// within the shared deadline; partial writes just advance sent. MSG_NOSIGNAL makes a write to a
// closed peer fail with an error instead of raising SIGPIPE.
int send_all(client_connection &connection, const uint8_t *bytes, size_t count, steady::time_point deadline,
             client_error &error) {
  size_t sent = 0;
  while (sent < count) {
    ssize_t n = send(connection.socket, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(connection, POLLOUT, deadline, error) != 0) return -1;
      continue;
    }
    return fail_closed(connection, error, client_error_kind::connection_lost, errno_text("send", errno));
  }
  return 0;
}

// recv returning 0 is the peer's orderly close; arriving mid-frame, it leaves a partial frame
// behind, so the connection is closed.
int receive_exactly(client_connection &connection, uint8_t *to, size_t count, steady::time_point deadline,
                    client_error &error) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(connection.socket, to + got, count - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail_closed(connection, error, client_error_kind::connection_lost, "the server closed the connection");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_ready(connection, POLLIN, deadline, error) != 0) return -1;
      continue;
    }
    return fail_closed(connection, error, client_error_kind::connection_lost, errno_text("recv", errno));
  }
  return 0;
}

// Run on every call because socket is -1 after any close, and timeout_ms is a public field that
// may be set to zero or below between calls.
int check_usable(client_connection &connection, client_error &error) {
  if (connection.socket < 0) return fail(error, client_error_kind::not_connected, "not connected");
  if (connection.timeout_ms <= 0) return fail(error, client_error_kind::invalid_argument, "the time-out must be positive");
  return 0;
}

steady::time_point deadline_of(const client_connection &connection) {
  return steady::now() + std::chrono::milliseconds(connection.timeout_ms);
}

// A frame is a header holding a signed 32-bit payload length, then that many bytes. The length is
// checked against wire::max_payload before the resize, so a corrupt header cannot force a huge
// allocation; a length of 0 gives an empty payload.
int read_frame(client_connection &connection, std::vector<uint8_t> &payload, steady::time_point deadline,
               client_error &error) {
  uint8_t header[wire::header_size];
  if (receive_exactly(connection, header, sizeof header, deadline, error) != 0) return -1;
  int32_t length = wire::get_int32(header);
  if (length < 0 || length > wire::max_payload)
    return fail_closed(connection, error, client_error_kind::protocol_breach,
                       "reply frame declares " + std::to_string(length) + " payload bytes");
  payload.resize(static_cast<size_t>(length));
  return receive_exactly(connection, payload.data(), payload.size(), deadline, error);
}

// Sends the request held in connection.request and reads the reply's payload.
int round_trip(client_connection &connection, std::vector<uint8_t> &payload, client_error &error) {
  // One deadline covers sending and reading, so timeout_ms bounds the whole exchange, not each
  // half.
  auto deadline = deadline_of(connection);
  if (send_all(connection, connection.request.data(), connection.request.size(), deadline, error) != 0) return -1;
  return read_frame(connection, payload, deadline, error);
}

void append_int(std::vector<uint8_t> &frame, int32_t value) {
  size_t at = frame.size();
  frame.resize(at + 4);
  wire::put_int32(frame.data() + at, value);
}

// A counted field is a 4-byte length followed by the bytes, so "ab" adds 6 bytes.
void append_counted(std::vector<uint8_t> &frame, std::string_view bytes) {
  append_int(frame, static_cast<int32_t>(bytes.size()));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
}

// Reserves header_size zero bytes for the length that finish_frame writes once the payload is
// complete.
void begin_frame(std::vector<uint8_t> &frame) { frame.assign(wire::header_size, 0); }

void finish_frame(std::vector<uint8_t> &frame) {
  // The length counts the payload only, not the header.
  wire::put_int32(frame.data(), static_cast<int32_t>(frame.size() - wire::header_size));
}

}  // namespace

const char *client_error_kind_name(client_error_kind kind) {
  switch (kind) {
    case client_error_kind::none: return "no error";
    case client_error_kind::invalid_argument: return "invalid argument";
    case client_error_kind::connect_failed: return "connect failed";
    case client_error_kind::not_connected: return "not connected";
    case client_error_kind::connection_lost: return "connection lost";
    case client_error_kind::protocol_breach: return "protocol breach";
    case client_error_kind::timed_out: return "time-out";
    case client_error_kind::open_refused: return "open refused";
    case client_error_kind::engine: return "database error";
  }
  // Reached only for a value that is none of the enumerators.
  return "unknown error";
}

client_param param_blob(std::string_view bytes) { return {wire::param_blob, std::string(bytes)}; }
// Integers travel as decimal text: param_int(-5) carries "-5".
client_param param_int(int32_t value) { return {wire::param_int, std::to_string(value)}; }
client_param param_null() { return {wire::param_null, std::string()}; }
client_param param_text(std::string_view text) { return {wire::param_text, std::string(text)}; }

// Row-major order: with 3 columns, row 1, column 2 is values[5]. Indices are widened to size_t
// before multiplying, and nothing is bounds-checked.
std::string_view result_value(const client_result &result, int32_t row, int32_t column) {
  return result.values[static_cast<size_t>(row) * static_cast<size_t>(result.column_count) +
                       static_cast<size_t>(column)];
}

client_connection::~client_connection() { client_close(*this); }

// Also clears greeted, so a reconnected socket must greet again before open or execute.
void client_close(client_connection &connection) {
  if (connection.socket >= 0) close(connection.socket);
  connection.socket = -1;
  connection.greeted = false;
}

int client_connect(client_connection &connection, const char *host, int port, int timeout_ms,
                   client_error &error) {
  client_close(connection);
  if (timeout_ms <= 0) return fail(error, client_error_kind::invalid_argument, "the time-out must be positive");
  if (port <= 0 || port > 65535) return fail(error, client_error_kind::invalid_argument, "port out of range");
  connection.timeout_ms = timeout_ms;
  // The deadline is taken before the name lookup, so time spent resolving shortens the wait for
  // the connection itself.
  auto deadline = deadline_of(connection);

  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host, service.c_str(), &hints, &found);
  if (rc != 0 || !found)
    return fail(error, client_error_kind::connect_failed, std::string(host) + ": " + gai_strerror(rc));
  sockaddr_in address;
  // Only the first address returned is tried; with AF_INET in the hints it is a sockaddr_in.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);

  // Non-blocking from creation, so connect, send and recv return at once and every wait goes
  // through poll with a deadline.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(error, client_error_kind::connect_failed, errno_text("socket", errno));
  // Stored before connecting so that wait_ready and client_close act on it when a later step
  // fails.
  connection.socket = s;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // requests are single small writes

  // A non-blocking connect normally fails with EINPROGRESS; writability then marks completion, and
  // SO_ERROR separates success (0) from a failure such as a refusal.
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      int code = errno;
      client_close(connection);
      return fail(error, client_error_kind::connect_failed, errno_text("connect", code));
    }
    if (wait_ready(connection, POLLOUT, deadline, error) != 0) return -1;
    int code = 0;
    socklen_t size = sizeof code;
    // If getsockopt itself fails, its own errno is reported.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
    if (code != 0) {
      client_close(connection);
      return fail(error, client_error_kind::connect_failed, errno_text("connect", code));
    }
  }
  return 0;
}

int client_greet(client_connection &connection, client_error &error) {
  if (check_usable(connection, error) != 0) return -1;
  if (connection.greeted) return fail(error, client_error_kind::invalid_argument, "already greeted");
  // The greeting is one byte sent without a frame header; the reply is read as a normal frame.
  connection.request.assign(1, wire::greeting);
  std::vector<uint8_t> payload;
  if (round_trip(connection, payload, error) != 0) return -1;
  // Any other size closes the connection, since the bytes that follow can no longer be assumed to
  // start a frame.
  if (payload.size() != static_cast<size_t>(wire::challenge_size))
    return fail_closed(connection, error, client_error_kind::protocol_breach,
                       "challenge of " + std::to_string(payload.size()) + " bytes");
  std::memcpy(connection.challenge, payload.data(), sizeof connection.challenge);
  connection.greeted = true;
  return 0;
}

int client_challenge_answer(const uint8_t challenge[wire::challenge_size], std::string_view password,
                            uint8_t answer[wire::challenge_size]) {
  uint8_t digest[md5_digest_size];
  // MD5 of the password becomes the HMAC-MD5 key over the challenge bytes.
  if (crypto_md5(reinterpret_cast<const uint8_t *>(password.data()), password.size(), digest) != 0) return -1;
  return crypto_hmac_md5(digest, sizeof digest, challenge, wire::challenge_size, answer);
}

int request_encode_open(std::vector<uint8_t> &frame, bool create, std::string_view name, std::string_view user,
                        const uint8_t answer[wire::challenge_size], client_error &error) {
  // The server refuses longer first requests by dropping the connection.
  size_t payload = 1 + 4 + name.size() + 4 + user.size() + 4 + wire::challenge_size;
  if (payload > static_cast<size_t>(wire::max_payload_before_open))
    return fail(error, client_error_kind::invalid_argument, "database and user names too long");
  // Layout: a command byte, then name, user and answer as counted fields; with name "db" and user
  // "u" the payload is 1+4+2+4+1+4+16 = 32 bytes.
  begin_frame(frame);
  // create only selects a different command byte; the layout is the same.
  frame.push_back(create ? wire::command_create : wire::command_open);
  append_counted(frame, name);
  append_counted(frame, user);
  append_counted(frame, std::string_view(reinterpret_cast<const char *>(answer), wire::challenge_size));
  finish_frame(frame);
  return 0;
}

int request_encode_execute(std::vector<uint8_t> &frame, std::string_view sql, const std::vector<client_param> &params,
                           client_error &error) {
  if (params.size() > static_cast<size_t>(wire::max_parameters))
    return fail(error, client_error_kind::invalid_argument, "more than 255 parameters");
  // Sized before encoding, so an oversized request fails without touching the frame. Layout:
  // command byte, counted SQL, a zero byte, a one-byte parameter count, then for each parameter a
  // type byte and a counted value. "SELECT ?" with param_int(7) gives 1+4+8+2 + 1+4+1 = 21.
  size_t payload = 1 + 4 + sql.size() + 2;
  for (const client_param &p : params) payload += 1 + 4 + p.value.size();
  if (payload > static_cast<size_t>(wire::max_payload))
    return fail(error, client_error_kind::invalid_argument, "request larger than a frame may be");
  begin_frame(frame);
  // Reserving the known size lets the appends below run without reallocating.
  frame.reserve(wire::header_size + payload);
  frame.push_back(wire::command_execute);
  append_counted(frame, sql);
  frame.push_back(0);  // the byte the server reads and ignores
  // The count fits one byte because of the max_parameters check above.
  frame.push_back(static_cast<uint8_t>(params.size()));
  for (const client_param &p : params) {
    frame.push_back(p.type);
    append_counted(frame, p.value);
  }
  finish_frame(frame);
  return 0;
}

int reply_decode_execute(std::vector<uint8_t> &&payload, client_result &result, client_error &error) {
  // The payload is taken over first so the values can be views into result.payload. The counts are
  // reset at once, so after any failure row_count and column_count read 0, even if some values
  // were already appended.
  result.payload = std::move(payload);
  result.values.clear();
  result.row_id = result.change_count = result.row_count = result.column_count = 0;
  const std::vector<uint8_t> &p = result.payload;
  size_t size = p.size();
  // An error reply is a type byte, the engine's int32 code at offset 1, the message's int32 length
  // at 5, and the message from 9; the length must match every remaining byte.
  if (size >= 1 && p[0] == wire::reply_error) {
    if (size < 9) return fail(error, client_error_kind::protocol_breach, "error reply too short");
    int32_t length = wire::get_int32(p.data() + 5);
    if (length < 0 || static_cast<size_t>(length) != size - 9)
      return fail(error, client_error_kind::protocol_breach, "error reply message length does not match its frame");
    return fail(error, client_error_kind::engine,
                std::string(reinterpret_cast<const char *>(p.data()) + 9, static_cast<size_t>(length)),
                wire::get_int32(p.data() + 1));
  }
  if (size < static_cast<size_t>(wire::result_header_size) || p[0] != wire::reply_result)
    return fail(error, client_error_kind::protocol_breach, "reply is neither a result nor an error");
  int32_t rows = wire::get_int32(p.data() + wire::result_rows_offset);
  int32_t columns = wire::get_int32(p.data() + wire::result_columns_offset);
  // Rows without columns are rejected, but columns with zero rows are an ordinary empty result.
  if (rows < 0 || columns < 0 || (rows > 0 && columns == 0))
    return fail(error, client_error_kind::protocol_breach, "result reply with an impossible shape");
  // Each value takes at least its 4-byte length, which bounds the count before reserving.
  uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
  if (count > (size - wire::result_header_size) / 4)
    return fail(error, client_error_kind::protocol_breach, "result reply shorter than its values");
  result.values.reserve(static_cast<size_t>(count));
  size_t at = wire::result_header_size;
  for (uint64_t i = 0; i < count; ++i) {
    if (size - at < 4) return fail(error, client_error_kind::protocol_breach, "result value past the reply's end");
    int32_t length = wire::get_int32(p.data() + at);
    at += 4;
    if (length < 0 || static_cast<size_t>(length) > size - at)
      return fail(error, client_error_kind::protocol_breach, "result value past the reply's end");
    result.values.emplace_back(reinterpret_cast<const char *>(p.data()) + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
  }
  // Bytes left after the last value are a breach, not ignored.
  if (at != size) return fail(error, client_error_kind::protocol_breach, "bytes after the result's last value");
  // The summary fields are set only after every value has been read.
  result.row_id = wire::get_int32(p.data() + wire::result_rowid_offset);
  result.change_count = wire::get_int32(p.data() + wire::result_changes_offset);
  result.row_count = rows;
  result.column_count = columns;
  return 0;
}

int client_open(client_connection &connection, std::string_view name, std::string_view user,
                std::string_view password, bool create, client_error &error) {
  if (check_usable(connection, error) != 0) return -1;
  if (!connection.greeted) return fail(error, client_error_kind::invalid_argument, "greet before opening");
  uint8_t answer[wire::challenge_size];
  if (client_challenge_answer(connection.challenge, password, answer) != 0)
    return fail(error, client_error_kind::invalid_argument, "cannot compute the challenge answer");
  if (request_encode_open(connection.request, create, name, user, answer, error) != 0) return -1;
  std::vector<uint8_t> payload;
  if (round_trip(connection, payload, error) != 0) return -1;
  // The reply must be exactly one known status byte; anything else closes the connection as a
  // breach, while the failure status is a normal answer that leaves it open.
  if (payload.size() != 1 || (payload[0] != wire::status_open && payload[0] != wire::status_failed))
    return fail_closed(connection, error, client_error_kind::protocol_breach, "open reply is not a status byte");
  if (payload[0] != wire::status_open)
    return fail(error, client_error_kind::open_refused, "the server refused to open database " + std::string(name));
  return 0;
}

int client_execute(client_connection &connection, std::string_view sql, const std::vector<client_param> &params,
                   client_result &result, client_error &error) {
  if (check_usable(connection, error) != 0) return -1;
  if (!connection.greeted) return fail(error, client_error_kind::invalid_argument, "greet before executing");
  if (request_encode_execute(connection.request, sql, params, error) != 0) return -1;
  // The old payload is moved out so its block can be reused. The old values were views into it, so
  // they and the counts are cleared before any return, and a failed call leaves no stale views
  // behind.
  std::vector<uint8_t> payload = std::move(result.payload);  // reuse its block
  result.payload.clear();
  result.values.clear();
  result.row_id = result.change_count = result.row_count = result.column_count = 0;
  if (round_trip(connection, payload, error) != 0) return -1;
  if (reply_decode_execute(std::move(payload), result, error) != 0) {
    // Only a breach closes the connection; an engine error leaves the stream at a frame boundary.
    if (error.kind == client_error_kind::protocol_breach) client_close(connection);
    return -1;
  }
  return 0;
}

int client_execute(client_connection &connection, std::string_view sql, client_result &result,
                   client_error &error) {
  // One shared empty list serves every call without parameters.
  static const std::vector<client_param> none;
  return client_execute(connection, sql, none, result, error);
}

int client_send_raw(client_connection &connection, std::string_view bytes, client_error &error) {
  if (check_usable(connection, error) != 0) return -1;
  // No frame header is added; the bytes go out exactly as given.
  return send_all(connection, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                  deadline_of(connection), error);
}

int client_read_frame(client_connection &connection, std::vector<uint8_t> &payload, client_error &error) {
  if (check_usable(connection, error) != 0) return -1;
  return read_frame(connection, payload, deadline_of(connection), error);
}
