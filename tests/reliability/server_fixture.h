// The real server binary on a free loopback port, in a folder of its own that
// holds its settings file, its data directory and its log; plus the few raw
// socket helpers that tests of deliberately broken peers need. Everything a
// well-behaved peer does goes through the client library.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_client.h"
#include "child_process.h"
#include "test_sockets.h"

namespace reliability {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline constexpr int timeout_ms = 5000;
inline constexpr const char *admin_password = "secret";
inline constexpr const char *started_text = "notice: Velmora Server succesfully started";
// After a reset the peer's address may be gone, so the address is not matched.
inline constexpr const char *dropped_text = "debug: Client dropped connection from ";

// Every path under `root`, relative to it, symbolic links not followed.
inline std::set<std::string> tree_of(const fs::path &root) {
  std::set<std::string> paths;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

struct server_process {
  fs::path dir;  // settings, log, data/ and the server's working directory
  int port = 0;
  pid_t pid = -1;
  int exit_status = -1;

  fs::path data() const { return dir / "data"; }
  fs::path log_path() const { return dir / "server.log"; }
  std::string log() const { return read_file(log_path()); }

  // Starts the binary in the foreground and waits until it listens.
  testing::AssertionResult start() {
    fs::create_directories(data());
    {
      std::ofstream settings(dir / "velmora.conf");
      settings << "DataDir = " << data().string() << "\nPort = " << port
               << "\nLogLevel = debug\nAdminPassword = " << admin_password << "\n";
    }
    size_t before = count_of(log(), started_text);
    std::string config = (dir / "velmora.conf").string();
    std::string log_file = log_path().string();
    std::string work = dir.string();
    pid = fork();
    if (pid == 0) {
      int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      // Relative paths in SQL would land here, where the test looks for them.
      if (chdir(work.c_str()) != 0) _exit(126);
      setenv("VELMORA_CONFIG", config.c_str(), 1);
      unsetenv("NOTIFY_SOCKET");
      execl(VELMORA_SERVER_PATH, VELMORA_SERVER_PATH, "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
    if (!wait_for_log(started_text, before + 1)) {
      return testing::AssertionFailure() << "server did not start:\n" << log();
    }
    return testing::AssertionSuccess();
  }

  bool wait_for_log(const std::string &text, size_t count = 1, steady::duration limit = 5s) const {
    return wait_for_text(log_path(), text, count, limit);
  }

  bool wait_exit(steady::duration limit) { return wait_for_exit(pid, exit_status, limit); }

  bool running() { return pid > 0 && !wait_exit(0s); }

  void kill_hard() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    wait_exit(5s);
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_exit(5s)) kill_hard();
  }

  // Resident memory of the running server in KiB, from /proc; -1 when unknown.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

class ServerFixture : public testing::Test {
 protected:
  server_process server;

  void SetUp() override {
    char name[] = "/tmp/velmora-rel-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    server.dir = name;
    server.port = test_free_port();
  }

  // A server that a test left running must stop cleanly: exit code 0, which
  // under the sanitizers also means no leak and no error report at exit.
  void TearDown() override {
    if (server.running()) {
      server.stop();
      EXPECT_TRUE(WIFEXITED(server.exit_status) && WEXITSTATUS(server.exit_status) == 0)
          << "server exit status " << server.exit_status << "\n" << server.log();
    }
    fs::remove_all(server.dir);
  }

  testing::AssertionResult connect_and_open(client_connection &c, const char *database = "test") {
    client_error error;
    if (client_connect(c, "127.0.0.1", server.port, timeout_ms, error) != 0 || client_greet(c, error) != 0 ||
        client_open(c, database, "admin", admin_password, true, error) != 0) {
      return testing::AssertionFailure() << client_error_kind_name(error.kind) << ": " << error.message;
    }
    return testing::AssertionSuccess();
  }

  client_result execute(client_connection &c, const std::string &sql, const std::vector<client_param> &params = {}) {
    client_result result;
    client_error error;
    EXPECT_EQ(client_execute(c, sql, params, result, error), 0) << sql << ": " << error.message;
    return result;
  }

  // A bystander's round trip: the server still serves others.
  testing::AssertionResult still_serving(client_connection &bystander) {
    client_result result;
    client_error error;
    if (client_execute(bystander, "SELECT 'alive'", result, error) != 0) {
      return testing::AssertionFailure() << client_error_kind_name(error.kind) << ": " << error.message;
    }
    if (result.row_count != 1 || result_value(result, 0, 0) != "alive") {
      return testing::AssertionFailure() << "wrong answer";
    }
    return testing::AssertionSuccess();
  }
};

// Raw sockets, for peers that misbehave on purpose.

inline int raw_connect(int port) {
  int s = test_connect_loopback(port);
  if (s == invalid_socket) return -1;
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

inline bool raw_send(int s, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Closes with a reset instead of an orderly close.
inline void raw_reset(int s) {
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(s);
}

// What the peer does within `limit`: some bytes arrive (appended to `got`),
// it closes (or resets), or nothing happens.
enum class peer_event { bytes, closed, silent };

inline peer_event raw_wait(int s, std::string &got, int limit_ms) {
  pollfd ready{s, POLLIN, 0};
  if (poll(&ready, 1, limit_ms) != 1) return peer_event::silent;
  char piece[65536];
  ssize_t n = recv(s, piece, sizeof piece, 0);
  if (n <= 0) return peer_event::closed;
  got.append(piece, static_cast<size_t>(n));
  return peer_event::bytes;
}

// Reads until `count` bytes are held or the peer closes or stays silent for `limit_ms`.
inline peer_event raw_read(int s, std::string &got, size_t count, int limit_ms = timeout_ms) {
  while (got.size() < count) {
    peer_event e = raw_wait(s, got, limit_ms);
    if (e != peer_event::bytes) return e;
  }
  return peer_event::bytes;
}

inline std::string int32_bytes(int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

inline std::string counted(const std::string &text) {
  return int32_bytes(static_cast<int32_t>(text.size())) + text;
}

inline std::string frame(const std::string &payload) { return counted(payload); }

}  // namespace reliability
