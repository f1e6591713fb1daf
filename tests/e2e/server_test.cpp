// End-to-end tests: the real server binary on a free loopback port with its own
// settings file and data directory, spoken to through the client library.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_client.h"
#include "child_process.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int timeout_ms = 5000;
constexpr const char *admin_password = "secret";

// One server process: its directory holds the settings file, the data directory
// and the log (the process's standard error).
struct server_process {
  std::filesystem::path dir;
  int port = 0;
  std::string port_setting;  // written instead of `port` when not empty
  pid_t pid = -1;
  int exit_status = -1;

  std::filesystem::path log_path() const { return dir / "server.log"; }
  std::string log() const { return read_file(log_path()); }

  void write_settings() const {
    std::ofstream settings(dir / "velmora.conf");
    settings << "# written by the test\n"
             << "DataDir = " << (dir / "data").string() << "\n"
             << "Port = " << (port_setting.empty() ? std::to_string(port) : port_setting) << "\n"
             << "LogLevel = debug\n"
             << "AdminPassword = " << admin_password << "\n";
  }

  // Starts the binary with the arguments; NOTIFY_SOCKET is set only when given.
  void start(std::vector<std::string> arguments = {"-f"}, const std::string &notify_socket = "") {
    std::filesystem::create_directories(dir / "data");
    write_settings();
    std::string config = (dir / "velmora.conf").string();
    std::string log_file = log_path().string();
    std::vector<char *> argv;
    std::string program = VELMORA_SERVER_PATH;
    argv.push_back(program.data());
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
      int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      setenv("VELMORA_CONFIG", config.c_str(), 1);
      if (notify_socket.empty()) {
        unsetenv("NOTIFY_SOCKET");
      } else {
        setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Waits until the log holds `count` lines with the text, at most `limit`.
  bool wait_for_log(const std::string &text, size_t count = 1,
                    steady::duration limit = 5s) const {
    return wait_for_text(log_path(), text, count, limit);
  }

  // Waits at most `limit` for the process to end; true when it did.
  bool wait_exit(steady::duration limit) { return wait_for_exit(pid, exit_status, limit); }

  bool running() {
    if (pid <= 0) return false;
    return !wait_exit(0s);
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_exit(5s)) {
      kill(pid, SIGKILL);
      wait_exit(5s);
    }
  }
};

class ServerTest : public testing::Test {
 protected:
  server_process server;

  void SetUp() override {
    char name[] = "/tmp/velmora-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    server.dir = name;
    server.port = test_free_port();
  }

  void TearDown() override {
    server.stop();
    std::filesystem::remove_all(server.dir);
  }

  // Starts the server in the foreground and waits until it listens.
  void start_server() {
    const char *started = "notice: Velmora Server succesfully started";
    size_t before = count_of(server.log(), started);
    server.start();
    ASSERT_TRUE(server.wait_for_log(started, before + 1)) << server.log();
  }

  // Connects, greets and opens (creating) the database as the administrator.
  testing::AssertionResult connect_and_open(client_connection &c, const char *database = "test") {
    client_error error;
    if (client_connect(c, "127.0.0.1", server.port, timeout_ms, error) != 0 ||
        client_greet(c, error) != 0 ||
        client_open(c, database, "admin", admin_password, true, error) != 0) {
      return testing::AssertionFailure() << client_error_kind_name(error.kind) << ": " << error.message;
    }
    return testing::AssertionSuccess();
  }

  // Runs a statement that must succeed and gives its result.
  client_result execute(client_connection &c, const std::string &sql,
                        const std::vector<client_param> &params = {}) {
    client_result result;
    client_error error;
    EXPECT_EQ(client_execute(c, sql, params, result, error), 0) << sql << ": " << error.message;
    return result;
  }
};

std::string encode_execute(const std::string &sql, const std::vector<client_param> &params = {}) {
  std::vector<uint8_t> frame;
  client_error error;
  EXPECT_EQ(request_encode_execute(frame, sql, params, error), 0) << error.message;
  return std::string(frame.begin(), frame.end());
}

// A query whose reply (about 72 bytes a row, 8.6 MB) is more than the kernel
// buffers on both ends hold: one row per number, each checkable.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every growth of the reply buffer copies it, so building
// the reply costs the square of its size: a smaller one keeps the run short.
constexpr int large_rows = 30000;
#else
constexpr int large_rows = 120000;
#endif
const std::string large_query =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(large_rows) + ") SELECT i, printf('row %06d ', i) || hex(zeroblob(24)) FROM n";

std::string large_row_text(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "row %06d ", i);
  return text + std::string(48, '0');
}

TEST_F(ServerTest, FullSession) {
  start_server();
  client_connection c;
  client_error error;
  ASSERT_EQ(client_connect(c, "127.0.0.1", server.port, timeout_ms, error), 0) << error.message;
  ASSERT_EQ(client_greet(c, error), 0) << error.message;

  EXPECT_EQ(client_open(c, "shop", "admin", "wrong", true, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::open_refused);
  ASSERT_EQ(client_open(c, "shop", "admin", admin_password, true, error), 0) << error.message;

  execute(c, "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price INT, data BLOB)");
  client_result result = execute(c, "INSERT INTO item(name, price, data) VALUES (?, ?, ?)",
                                 {param_text("pen"), param_int(-120),
                                  param_blob(std::string("\0\x01\xff", 3))});
  EXPECT_EQ(result.row_id, 1);
  EXPECT_EQ(result.change_count, 1);

  result = execute(c, "SELECT name, price, data FROM item");
  ASSERT_EQ(result.row_count, 1);
  ASSERT_EQ(result.column_count, 3);
  EXPECT_EQ(result_value(result, 0, 0), "pen");
  EXPECT_EQ(result_value(result, 0, 1), "-120");
  EXPECT_EQ(result_value(result, 0, 2), std::string("\0\x01\xff", 3));

  EXPECT_EQ(client_execute(c, "SELECT * FROM missing", result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::engine);
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, "no such table: missing");

  client_close(c);
  EXPECT_TRUE(server.wait_for_log("debug: New client connected from 127.0.0.1"));
  EXPECT_TRUE(server.wait_for_log("debug: Client dropped connection from 127.0.0.1")) << server.log();
  EXPECT_TRUE(std::filesystem::exists(server.dir / "data" / "shop.db"));
}

TEST_F(ServerTest, SplitRequestAndLargeReplyToSlowReaderArriveIntact) {
  start_server();
  client_connection c;
  ASSERT_TRUE(connect_and_open(c));
  client_error error;

  // A 3000-byte text parameter sent 7 bytes at a time: hundreds of segments.
  std::string text;
  for (int i = 0; text.size() < 3000; i++) text += std::to_string(i) + ",";
  std::string frame = encode_execute("SELECT ?", {param_text(text)});
  for (size_t at = 0; at < frame.size(); at += 7) {
    ASSERT_EQ(client_send_raw(c, frame.substr(at, 7), error), 0) << error.message;
    std::this_thread::sleep_for(200us);
  }
  std::vector<uint8_t> payload;
  ASSERT_EQ(client_read_frame(c, payload, error), 0) << error.message;
  client_result result;
  ASSERT_EQ(reply_decode_execute(std::move(payload), result, error), 0) << error.message;
  ASSERT_EQ(result.row_count, 1);
  EXPECT_EQ(result_value(result, 0, 0), text);

  // The large reply is read in small pieces with pauses, so the server meets a
  // full socket again and again; another client is served meanwhile, and the
  // next request, sent while the reply is still going out, waits for its end.
  client_connection other;
  ASSERT_TRUE(connect_and_open(other));
  int small = 16384;
  setsockopt(c.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(client_send_raw(c, encode_execute(large_query), error), 0) << error.message;
  std::vector<uint8_t> reply;
  size_t expected = 0;
  bool other_served = false;
  while (expected == 0 || reply.size() < expected) {
    pollfd ready{c.socket, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, timeout_ms), 1) << "reply stalled after " << reply.size() << " bytes";
    uint8_t piece[8192];
    // Never past the frame's end: the next reply follows right behind it.
    size_t wanted = expected == 0 ? 4 - reply.size() : std::min(sizeof piece, expected - reply.size());
    ssize_t n = recv(c.socket, piece, wanted, 0);
    ASSERT_GT(n, 0) << "connection ended after " << reply.size() << " bytes";
    reply.insert(reply.end(), piece, piece + n);
    if (expected == 0 && reply.size() >= 4) {
      expected = 4 + static_cast<uint32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24);
      ASSERT_GT(expected, static_cast<size_t>(large_rows) * 70);
      ASSERT_EQ(client_send_raw(c, encode_execute("SELECT 'next'"), error), 0);
    }
    if (!other_served && reply.size() > 1000000) {
      client_result answer = execute(other, "SELECT 42");
      ASSERT_EQ(answer.row_count, 1);
      EXPECT_EQ(result_value(answer, 0, 0), "42");
      other_served = true;
    }
    std::this_thread::sleep_for(300us);
  }
  ASSERT_EQ(reply.size(), expected);
  EXPECT_TRUE(other_served);
  ASSERT_EQ(reply_decode_execute(std::vector<uint8_t>(reply.begin() + 4, reply.end()), result, error), 0)
      << error.message;
  ASSERT_EQ(result.row_count, large_rows);
  ASSERT_EQ(result.column_count, 2);
  for (int row = 0; row < large_rows; row++) {
    ASSERT_EQ(result_value(result, row, 0), std::to_string(row + 1));
    ASSERT_EQ(result_value(result, row, 1), large_row_text(row + 1));
  }
  ASSERT_EQ(client_read_frame(c, payload, error), 0) << error.message;
  ASSERT_EQ(reply_decode_execute(std::move(payload), result, error), 0) << error.message;
  ASSERT_EQ(result.row_count, 1);
  EXPECT_EQ(result_value(result, 0, 0), "next");
}

TEST_F(ServerTest, SixtyThreeClientsServedAtOnceAndTheSixtyFourthClosed) {
  start_server();
  constexpr int watched = 63;
  std::vector<std::unique_ptr<client_connection>> clients;
  for (int i = 0; i < watched; i++) {
    clients.push_back(std::make_unique<client_connection>());
    ASSERT_TRUE(connect_and_open(*clients.back(), "many")) << "client " << i;
  }

  client_connection refused;
  client_error error;
  ASSERT_EQ(client_connect(refused, "127.0.0.1", server.port, timeout_ms, error), 0) << error.message;
  EXPECT_EQ(client_greet(refused, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::connection_lost) << error.message;
  EXPECT_TRUE(server.wait_for_log("debug: Client refused from 127.0.0.1")) << server.log();

  // Every request goes out before any reply is read.
  for (int i = 0; i < watched; i++) {
    ASSERT_EQ(client_send_raw(*clients[i], encode_execute("SELECT ?", {param_int(i)}), error), 0);
  }
  for (int i = 0; i < watched; i++) {
    std::vector<uint8_t> payload;
    client_result result;
    ASSERT_EQ(client_read_frame(*clients[i], payload, error), 0) << "client " << i << ": " << error.message;
    ASSERT_EQ(reply_decode_execute(std::move(payload), result, error), 0) << error.message;
    EXPECT_EQ(result_value(result, 0, 0), std::to_string(i));
  }

  // A dropped client frees its place for the next connection.
  client_close(*clients[10]);
  ASSERT_TRUE(server.wait_for_log("debug: Client dropped connection from"));
  client_connection next;
  EXPECT_TRUE(connect_and_open(next, "many"));
  EXPECT_EQ(count_of(server.log(), "Client refused from"), 1u);
}

TEST_F(ServerTest, ClientClosingMidRequestOrMidReplyIsDroppedAndOthersGoOn) {
  start_server();
  client_connection steady_client;
  ASSERT_TRUE(connect_and_open(steady_client));
  execute(steady_client, "CREATE TABLE t(x)");
  client_error error;

  client_connection mid_request;
  ASSERT_TRUE(connect_and_open(mid_request));
  std::string frame = encode_execute("INSERT INTO t VALUES (1)");
  ASSERT_EQ(client_send_raw(mid_request, frame.substr(0, frame.size() / 2), error), 0);
  client_close(mid_request);

  client_connection mid_reply;
  ASSERT_TRUE(connect_and_open(mid_reply));
  ASSERT_EQ(client_send_raw(mid_reply, encode_execute(large_query), error), 0);
  pollfd ready{mid_reply.socket, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, timeout_ms), 1);
  uint8_t piece[4096];
  ASSERT_GT(recv(mid_reply.socket, piece, sizeof piece, 0), 0);
  client_close(mid_reply);  // unread bytes: the peer resets, the server's send fails

  ASSERT_TRUE(server.wait_for_log("debug: Client dropped connection from", 2)) << server.log();
  EXPECT_TRUE(server.running());
  client_result result = execute(steady_client, "SELECT count(*) FROM t");
  ASSERT_EQ(result.row_count, 1);
  EXPECT_EQ(result_value(result, 0, 0), "0");  // the half request never ran
}

// A peer that resets its connection after the server's wait saw it writable: the
// send that follows fails, and must not end the process with SIGPIPE.
TEST_F(ServerTest, PeerResetBeforeItsReplyGoesOutDoesNotEndTheServer) {
  start_server();
  // Accepted in this order, so served in this order within a pass.
  client_connection first_slow, second_slow, vanishing;
  ASSERT_TRUE(connect_and_open(first_slow));
  ASSERT_TRUE(connect_and_open(second_slow));
  ASSERT_TRUE(connect_and_open(vanishing));
  client_error error;

  // A statement that keeps the server busy for a few hundred milliseconds.
  auto slow_sql = [](int64_t rows) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows) + ") SELECT count(*) FROM n";
  };
  auto begin = steady::now();
  execute(first_slow, slow_sql(200000));
  auto per_row = (steady::now() - begin) / 200000.0;
  int64_t rows = static_cast<int64_t>(400ms / per_row);

  // While the first slow statement runs, the other two requests arrive, so one
  // pass reads both and the next sees both writable.
  ASSERT_EQ(client_send_raw(first_slow, encode_execute(slow_sql(rows)), error), 0);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(client_send_raw(second_slow, encode_execute(slow_sql(rows)), error), 0);
  ASSERT_EQ(client_send_raw(vanishing, encode_execute("SELECT 1"), error), 0);
  std::vector<uint8_t> payload;
  ASSERT_EQ(client_read_frame(first_slow, payload, error), 0) << error.message;

  // During the second slow statement: end the stream, then reset.
  std::this_thread::sleep_for(200ms);
  shutdown(vanishing.socket, SHUT_WR);
  std::this_thread::sleep_for(20ms);
  linger reset{1, 0};
  setsockopt(vanishing.socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(vanishing.socket);
  vanishing.socket = -1;

  ASSERT_EQ(client_read_frame(second_slow, payload, error), 0) << error.message;
  EXPECT_TRUE(server.wait_for_log("debug: Client dropped connection from"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(server.running()) << "exit status " << server.exit_status;
  client_result result = execute(first_slow, "SELECT 'alive'");
  ASSERT_EQ(result.row_count, 1);
}

TEST_F(ServerTest, BytesSentWhileRequestWaitsDropThatClientOnly) {
  start_server();
  client_connection bystander;
  ASSERT_TRUE(connect_and_open(bystander));
  client_error error;

  // A request of exactly one read (1024 bytes), followed at once by more bytes:
  // they are read in the next pass, before the request is processed.
  client_connection eager;
  ASSERT_TRUE(connect_and_open(eager));
  std::string frame = encode_execute("SELECT 1" + std::string(1013 - 8, ' '));
  ASSERT_EQ(frame.size(), 1024u);
  ASSERT_EQ(client_send_raw(eager, frame + "more", error), 0) << error.message;
  std::vector<uint8_t> payload;
  EXPECT_EQ(client_read_frame(eager, payload, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::connection_lost) << error.message;
  EXPECT_TRUE(server.wait_for_log("debug: Client dropped connection from"));

  client_result result = execute(bystander, "SELECT 'still here'");
  ASSERT_EQ(result.row_count, 1);
  EXPECT_EQ(result_value(result, 0, 0), "still here");
}

TEST_F(ServerTest, SigtermStopsWithinASecondWithExitCodeZeroAndDataIntact) {
  start_server();
  client_connection writer;
  ASSERT_TRUE(connect_and_open(writer, "kept"));
  execute(writer, "CREATE TABLE t(x TEXT)");
  for (const char *value : {"one", "two", "three"}) {
    execute(writer, "INSERT INTO t VALUES (?)", {param_text(value)});
  }
  client_connection half;
  ASSERT_TRUE(connect_and_open(half, "kept"));
  client_error error;
  ASSERT_EQ(client_send_raw(half, encode_execute("DELETE FROM t").substr(0, 6), error), 0);

  auto start = steady::now();
  kill(server.pid, SIGTERM);
  ASSERT_TRUE(server.wait_exit(3s));
  auto elapsed = steady::now() - start;
  EXPECT_LT(elapsed, 1s);
  ASSERT_TRUE(WIFEXITED(server.exit_status));
  EXPECT_EQ(WEXITSTATUS(server.exit_status), 0);
  EXPECT_EQ(count_of(server.log(), "notice: Velmora Server stopped"), 1u);

  // The server closed the idle connection; once this side closes too, the
  // server's end lingers in TIME_WAIT on the port.
  pollfd ended{writer.socket, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, timeout_ms), 1);
  uint8_t byte;
  EXPECT_EQ(recv(writer.socket, &byte, 1, 0), 0);
  client_close(writer);

  // The same port again at once.
  start_server();
  client_result result;
  client_connection reader;
  ASSERT_TRUE(connect_and_open(reader, "kept"));
  result = execute(reader, "SELECT x FROM t ORDER BY rowid");
  ASSERT_EQ(result.row_count, 3);
  EXPECT_EQ(result_value(result, 0, 0), "one");
  EXPECT_EQ(result_value(result, 2, 0), "three");
}

// A listener that cannot be opened ends the process with a non-zero code.
TEST_F(ServerTest, ListenerThatCannotBeOpenedExitsNonZero) {
  start_server();
  struct listener_case {
    const char *port_setting;  // empty: the running server's port
    const char *logged;
  };
  const listener_case cases[] = {
      {"", "system: bind(): Address already in use"},
      {"70000", "error: The Port setting is not a TCP port number"},
  };
  int case_number = 0;
  for (const listener_case &c : cases) {
    SCOPED_TRACE(c.logged);
    server_process second;
    second.dir = server.dir / ("second" + std::to_string(case_number++));
    second.port = server.port;
    second.port_setting = c.port_setting;
    second.start();
    ASSERT_TRUE(second.wait_exit(5s));
    ASSERT_TRUE(WIFEXITED(second.exit_status));
    EXPECT_NE(WEXITSTATUS(second.exit_status), 0);
    std::string log = second.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("notice: Velmora Server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("succesfully started"), std::string::npos) << log;
  }
}

// Without "-f" and started by systemd (NOTIFY_SOCKET set) the server reports
// readiness once it listens and stopping after SIGTERM; "-f" anywhere, and only
// exactly "-f", keeps it in the foreground with no reports.
TEST_F(ServerTest, ReportsToSystemdOnlyWhenStartedAsANotifyService) {
  struct notify_case {
    std::vector<std::string> arguments;
    bool reports;
  };
  const notify_case cases[] = {
      {{}, true},
      {{"-F", "--f", "-f ", "f"}, true},
      {{"-f"}, false},
      {{"extra", "-f", "more"}, false},
  };
  int case_number = 0;
  for (const notify_case &c : cases) {
    SCOPED_TRACE("case " + std::to_string(case_number));
    std::string path = (server.dir / ("notify" + std::to_string(case_number++))).string();
    int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    server.start(c.arguments, path);
    ASSERT_TRUE(server.wait_for_log("notice: Velmora Server succesfully started", case_number));
    std::this_thread::sleep_for(20ms);
    kill(server.pid, SIGTERM);
    ASSERT_TRUE(server.wait_exit(3s));
    EXPECT_TRUE(WIFEXITED(server.exit_status) && WEXITSTATUS(server.exit_status) == 0);

    std::vector<std::string> messages;
    char message[256];
    ssize_t n;
    while ((n = recv(receiver, message, sizeof message, 0)) > 0) messages.emplace_back(message, n);
    close(receiver);
    if (c.reports) {
      EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

}  // namespace
