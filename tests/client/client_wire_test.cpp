// The client's side of the wire without a server: the challenge answer, request
// bytes, reply decoding, and the typed failures against a scripted loopback peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "velmora_client.h"

namespace {

// Lowercase, two digits per byte with the high nibble first: the bytes 0x0b 0xa0 give "0ba0".
std::string hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// Reads each pair of hex digits as one byte; the i + 1 < size bound drops a trailing odd digit,
// and an empty string gives no bytes, as the "empty" case below needs. A non-hex pair makes
// std::stoi throw.
std::vector<uint8_t> bytes_of(const std::string &hex_text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex_text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ClientWire, ChallengeAnswerMatchesTheTestVector) {
  uint8_t challenge[16];
  // The challenge is the bytes 0 to 15; the answer is compared with a fixed expected value.
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(i);
  uint8_t answer[16];
  ASSERT_EQ(client_challenge_answer(challenge, "secret", answer), 0);
  EXPECT_EQ(hex(answer, 16), "0bb33db0e6a0e713c5b45b69869757c6");
}

TEST(ClientWire, OpenRequestBytes) {
  uint8_t answer[16];
  for (int i = 0; i < 16; ++i) answer[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint8_t> frame;
  client_error error;
  ASSERT_EQ(request_encode_open(frame, true, "db", "admin", answer, error), 0);
  // The payload is 36 bytes: the kind byte (1), then name, user and answer, each as a 4-byte
  // little-endian length plus its bytes: 4+2, 4+5 and 4+16.
  EXPECT_EQ(hex(frame),
            "24000000"                          // payload of 36 bytes
            "43" "02000000" "6462"              // 'C', "db"
            "05000000" "61646d696e"             // "admin"
            "10000000" "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  ASSERT_EQ(request_encode_open(frame, false, "db", "admin", answer, error), 0);
  // Byte 4 is the kind byte after the 4-byte length: 'O' opens, where 'C' above creates.
  EXPECT_EQ(frame[4], 'O');

  // A first request may carry at most 512 payload bytes: the server drops the
  // connection for more, so the client refuses to send it.
  std::string long_name(512 - 1 - 4 - 4 - 5 - 4 - 16, 'n');
  EXPECT_EQ(request_encode_open(frame, true, long_name, "admin", answer, error), 0);
  EXPECT_EQ(request_encode_open(frame, true, long_name + "n", "admin", answer, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::invalid_argument);
}

TEST(ClientWire, ExecuteRequestBytes) {
  std::vector<uint8_t> frame;
  client_error error;
  ASSERT_EQ(request_encode_execute(frame, "SELECT 1", {}, error), 0);
  // 15 bytes of payload: kind 'E', the SQL as length and bytes (4+8), a zero byte, and the
  // one-byte parameter count, here 0.
  EXPECT_EQ(hex(frame), "0f000000" "45" "08000000" "53454c4543542031" "00" "00");

  std::vector<client_param> params = {param_blob(std::string("\0x", 2)), param_int(-42), param_null(),
                                      param_text(""), client_param{'X', "z"}};
  // Each parameter is its type byte, a 4-byte length and its bytes; the payload is 8 bytes before
  // the parameters plus 7, 8, 5, 5 and 6 for them, 39 in all (0x27).
  ASSERT_EQ(request_encode_execute(frame, "?", params, error), 0);
  EXPECT_EQ(hex(frame),
            "27000000" "45" "01000000" "3f" "00" "05"
            "42" "02000000" "0078"   // blob
            "49" "03000000" "2d3432"  // int as decimal text
            "4e" "00000000"          // null
            "54" "00000000"          // empty text
            "58" "01000000" "7a");   // an unknown type goes out as given

  // 256 does not fit the one-byte parameter count and is refused.
  std::vector<client_param> too_many(256, param_null());
  EXPECT_EQ(request_encode_execute(frame, "?", too_many, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::invalid_argument);
}

TEST(ClientWire, DecodesResultReplies) {
  client_result result;
  client_error error;
  // Row id 5, one change, two rows of two columns: "1","" and "ab","x".
  ASSERT_EQ(reply_decode_execute(bytes_of("54" "05000000" "01000000" "02000000" "02000000"
                                          "01000000" "31" "00000000"
                                          "02000000" "6162" "01000000" "78"),
                                 result, error), 0);
  EXPECT_EQ(result.row_id, 5);
  EXPECT_EQ(result.change_count, 1);
  ASSERT_EQ(result.row_count, 2);
  ASSERT_EQ(result.column_count, 2);
  EXPECT_EQ(result_value(result, 0, 0), "1");
  EXPECT_EQ(result_value(result, 0, 1), "");
  EXPECT_EQ(result_value(result, 1, 0), "ab");
  EXPECT_EQ(result_value(result, 1, 1), "x");

  // 0xffffffff reads as row id -1 because the fields are signed; a reply may carry columns with no
  // rows.
  ASSERT_EQ(reply_decode_execute(bytes_of("54" "ffffffff" "00000000" "00000000" "03000000"), result, error), 0);
  EXPECT_EQ(result.row_id, -1);
  EXPECT_EQ(result.row_count, 0);
  EXPECT_EQ(result.column_count, 3);
}

TEST(ClientWire, DecodesErrorReplies) {
  client_result result;
  client_error error;
  // An error reply is 'E', the engine's code, then the message as length and bytes.
  ASSERT_EQ(reply_decode_execute(bytes_of("45" "01000000" "05000000" "6f6f707321"), result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::engine);
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, "oops!");
}

TEST(ClientWire, MalformedRepliesAreBreaches) {
  struct bad_case {
    const char *why;
    const char *payload;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", "58"},
      {"short result header", "54" "00000000" "00000000" "00000000" "000000"},
      {"negative row count", "54" "00000000" "00000000" "ffffffff" "01000000"},
      {"rows without columns", "54" "00000000" "00000000" "01000000" "00000000"},
      {"value past the end", "54" "00000000" "00000000" "01000000" "01000000" "05000000" "31"},
      {"negative value length", "54" "00000000" "00000000" "01000000" "01000000" "ffffffff"},
      {"missing value", "54" "00000000" "00000000" "02000000" "01000000" "01000000" "31"},
      {"trailing bytes", "54" "00000000" "00000000" "01000000" "01000000" "01000000" "31" "00"},
      {"huge counts", "54" "00000000" "00000000" "ffffff7f" "ffffff7f" "00000000"},
      {"short error", "45" "01000000"},
      {"error length mismatch", "45" "01000000" "09000000" "6f6f"},
  };
  // Each case gets a fresh result and error so nothing from an earlier case can satisfy the
  // checks; every payload must fail as protocol_breach, never as another kind.
  for (const bad_case &c : cases) {
    client_result result;
    client_error error;
    EXPECT_EQ(reply_decode_execute(bytes_of(c.payload), result, error), -1) << c.why;
    EXPECT_EQ(error.kind, client_error_kind::protocol_breach) << c.why;
  }
}

// A one-connection loopback peer that answers the greeting with `reply` (raw
// bytes) and then, when `close_after` is set, closes; otherwise it holds the
// connection silently until the test ends.
struct scripted_peer {
  int listener = -1;
  int port = 0;
  std::thread thread;
  // The peer's thread blocks reading stop_pipe[0] until the destructor writes to stop_pipe[1];
  // this holds a silent connection open for as long as the test needs it.
  int stop_pipe[2] = {-1, -1};

  scripted_peer(std::string reply, bool close_after) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Binding to port 0 lets the kernel pick a free port; getsockname then reads which one it is
    // so the client can connect to it.
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    port = ntohs(address.sin_port);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(pipe(stop_pipe), 0);
    thread = std::thread([this, reply, close_after] {
      int s = accept(listener, nullptr, nullptr);
      if (s < 0) return;
      char greeting;
      // The reply goes out only after the client's first byte arrives, so it answers the greeting;
      // an empty reply sends nothing. MSG_NOSIGNAL turns a write to a closed client into an error
      // instead of SIGPIPE.
      if (recv(s, &greeting, 1, 0) == 1 && !reply.empty()) send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!close_after) {
        char stop;
        (void)!read(stop_pipe[0], &stop, 1);  // until the test is done
      }
      close(s);
    });
  }
  // The byte is written even when close_after is set and the thread has already ended; the thread
  // is joined before the descriptors it reads are closed.
  ~scripted_peer() {
    (void)!write(stop_pipe[1], "x", 1);
    thread.join();
    close(listener);
    close(stop_pipe[0]);
    close(stop_pipe[1]);
  }
};

TEST(ClientWire, FailuresOfThePeerAreTyped) {
  struct peer_case {
    const char *why;
    std::string reply;
    bool close_after;
    client_error_kind expected;
  } cases[] = {
      {"closes before replying", "", true, client_error_kind::connection_lost},
      {"closes mid-reply", std::string("\x10\0\0\0abc", 7), true, client_error_kind::connection_lost},
      {"never replies", "", false, client_error_kind::timed_out},
      {"replies half a challenge", std::string("\x10\0\0\0abc", 7), false, client_error_kind::timed_out},
      {"short challenge", std::string("\x0f\0\0\0", 4) + std::string(15, 'c'), false,
       client_error_kind::protocol_breach},
      {"negative frame length", std::string("\xff\xff\xff\xff", 4), false, client_error_kind::protocol_breach},
  };
  // The frame "\x10\0\0\0abc" announces 16 bytes but carries 3: if the peer closes after it, the
  // client sees a loss; if the peer holds it open, the client waits into a time-out. A 15-byte
  // challenge or a negative length is a breach whatever follows.
  for (const peer_case &c : cases) {
    // The peer is declared before the connection, so the connection is destroyed first, and the
    // peer's destructor then releases and joins its thread.
    scripted_peer peer(c.reply, c.close_after);
    client_connection connection;
    client_error error;
    ASSERT_EQ(client_connect(connection, "127.0.0.1", peer.port, 300, error), 0) << error.message;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_greet(connection, error), -1) << c.why;
    EXPECT_EQ(error.kind, c.expected) << c.why << ": " << error.message;
    // The 3 s bound catches a case that hangs instead of timing out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.why;
    // The stream's state is unknown now: the connection refuses further use.
    client_result result;
    EXPECT_EQ(client_execute(connection, "SELECT 1", result, error), -1) << c.why;
    EXPECT_EQ(error.kind, client_error_kind::not_connected) << c.why;
  }
}

TEST(ClientWire, ConnectFailuresAreTyped) {
  // A port that was just free: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr *>(&address), &size);
  // Closing the bound socket frees the port again, so a connect to it finds no listener.
  close(s);

  client_connection connection;
  client_error error;
  EXPECT_EQ(client_connect(connection, "127.0.0.1", ntohs(address.sin_port), 1000, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::connect_failed);
  // A time-out of 0 is refused as invalid_argument.
  EXPECT_EQ(client_connect(connection, "127.0.0.1", 4000, 0, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::invalid_argument);
  // Neither failed connect leaves the connection usable, so greeting is refused as not_connected.
  EXPECT_EQ(client_greet(connection, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::not_connected);
}

}  // namespace
