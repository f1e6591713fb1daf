// The Windows server binary under Wine in the foreground (-f), configured through
// the registry and reached from this Linux program over loopback with the client
// library. Each test writes the registry key afresh; the tests hold a CTest lock
// on it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/settings.h"
#include "velmora_client.h"
#include "child_process.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int timeout_ms = 10000;
constexpr const char *admin_password = "secret";
// Wine's start-up comes on top of the server's own; a start without -f also
// waits (up to some 20 s under Wine) for the service dispatcher to give up.
constexpr auto start_limit = 60s;

// A Linux path as a Windows program under Wine names it: through the Z: drive.
std::string windows_path(const std::filesystem::path &path) {
  std::string text = "Z:" + path.string();
  for (char &c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// Runs a program under Wine to its end; its exit status, or -1 past the limit.
int run_wine(const std::vector<std::string> &arguments, const std::filesystem::path &output) {
  std::vector<std::string> all = {VELMORA_WINE_RUN};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (auto &argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int log = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = steady::now() + start_limit;
  while (steady::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The registry values, written in one `reg import` (each Wine program costs a start-up).
struct registry_values {
  std::string data_dir;
  int port = 0;
};

testing::AssertionResult registry_write(const std::filesystem::path &dir, const registry_values &values) {
  std::filesystem::path file = dir / "settings.reg";
  auto escape = [](const std::string &text) {
    std::string escaped;
    for (char c : text) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  {
    std::ofstream reg(file);
    reg << "REGEDIT4\n\n"
        << "[-HKEY_LOCAL_MACHINE\\" << settings_registry_key << "]\n\n"
        << "[HKEY_LOCAL_MACHINE\\" << settings_registry_key << "]\n"
        << "\"" << setting_data_dir << "\"=\"" << escape(values.data_dir) << "\"\n"
        << "\"" << setting_port << "\"=dword:" << std::hex << values.port << std::dec << "\n"
        << "\"" << setting_admin_password << "\"=\"" << admin_password << "\"\n"
        << "\"" << setting_log_level << "\"=\"debug\"\n";
  }
  int status = run_wine({"reg", "import", windows_path(file)}, dir / "reg.log");
  if (status != 0) return testing::AssertionFailure() << "reg import: " << status << " " << read_file(dir / "reg.log");
  return testing::AssertionSuccess();
}

class WindowsServer : public testing::Test {
 protected:
  std::filesystem::path dir;
  int port = 0;
  pid_t pid = -1;

  std::filesystem::path log_path() const { return dir / "server.log"; }
  std::string log() const { return read_file(log_path()); }

  void SetUp() override {
    char name[] = "/tmp/velmora-wine-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    port = test_free_port();
    ASSERT_TRUE(registry_write(dir, {windows_path(dir / "one"), port}));
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }

  void start(const std::vector<std::string> &arguments) {
    std::vector<std::string> all = {VELMORA_WINE_RUN, VELMORA_WINDOWS_SERVER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (auto &argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string log_file = log_path().string();
    pid = fork();
    if (pid == 0) {
      int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Waits for the process to end; its exit status, or -1 past the limit.
  int wait_exit() {
    auto deadline = steady::now() + start_limit;
    while (steady::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  bool wait_for_log(const std::string &text) const {
    auto deadline = steady::now() + start_limit;
    while (steady::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::AssertionResult connect_and_greet(client_connection &c) {
    client_error error;
    if (client_connect(c, "127.0.0.1", port, timeout_ms, error) != 0 || client_greet(c, error) != 0) {
      return testing::AssertionFailure() << client_error_kind_name(error.kind) << ": " << error.message;
    }
    return testing::AssertionSuccess();
  }

  testing::AssertionResult open_database(client_connection &c, const char *database) {
    client_error error;
    if (client_open(c, database, "admin", admin_password, true, error) != 0) {
      return testing::AssertionFailure() << client_error_kind_name(error.kind) << ": " << error.message;
    }
    return testing::AssertionSuccess();
  }
};

TEST_F(WindowsServer, ServesFromTheRegistrySettings) {
  start({"-f"});
  ASSERT_TRUE(wait_for_log("notice: Velmora Server succesfully started")) << log();

  client_connection c;
  client_error error;
  ASSERT_TRUE(connect_and_greet(c));
  ASSERT_TRUE(open_database(c, "sales"));
  EXPECT_TRUE(std::filesystem::exists(dir / "one" / "sales.db"));
  EXPECT_EQ(std::filesystem::file_size(dir / "one" / "admin.dat"), 16u);

  client_result result;
  ASSERT_EQ(client_execute(c, "CREATE TABLE t(name TEXT, n INTEGER)", result, error), 0) << error.message;
  ASSERT_EQ(client_execute(c, "INSERT INTO t VALUES (?, ?)", {param_text("alpha"), param_int(7)}, result, error), 0)
      << error.message;
  ASSERT_EQ(client_execute(c, "SELECT name, n * 6 FROM t", result, error), 0) << error.message;
  ASSERT_EQ(result.row_count, 1);
  ASSERT_EQ(result.column_count, 2);
  EXPECT_EQ(result_value(result, 0, 0), "alpha");
  EXPECT_EQ(result_value(result, 0, 1), "42");

  // A reply far larger than the socket takes at once goes out over several
  // passes, each send taking what the socket has room for.
  ASSERT_EQ(client_execute(c, "SELECT zeroblob(6000000), 'after'", result, error), 0) << error.message;
  EXPECT_EQ(result_value(result, 0, 0).size(), 6000000u);
  EXPECT_EQ(result_value(result, 0, 1), "after");

  // A wrong password is refused like any failed open, and the connection stays usable.
  EXPECT_NE(client_open(c, "sales", "admin", "wrong", false, error), 0);
  EXPECT_EQ(error.kind, client_error_kind::open_refused);
}

TEST_F(WindowsServer, DataDirChangeAppliesAtTheNextOpen) {
  start({"-f"});
  ASSERT_TRUE(wait_for_log("notice: Velmora Server succesfully started")) << log();
  client_connection c;
  ASSERT_TRUE(connect_and_greet(c));
  ASSERT_TRUE(open_database(c, "first"));
  EXPECT_TRUE(std::filesystem::exists(dir / "one" / "first.db"));

  ASSERT_TRUE(registry_write(dir, {windows_path(dir / "two"), port}));
  ASSERT_TRUE(open_database(c, "second"));
  EXPECT_TRUE(std::filesystem::exists(dir / "two" / "second.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "one" / "second.db"));
}

TEST_F(WindowsServer, WithoutTheOptionAConsoleStartServesInTheForeground) {
  // "-F" is not the option: the service dispatcher is tried, finds no service
  // manager behind this start, and the server runs here.
  start({"-F"});
  ASSERT_TRUE(wait_for_log("notice: Velmora Server succesfully started")) << log();
  client_connection c;
  ASSERT_TRUE(connect_and_greet(c));
  ASSERT_TRUE(open_database(c, "console"));
  EXPECT_TRUE(std::filesystem::exists(dir / "one" / "console.db"));
}

// Wine ends its services whenever no ordinary Windows program runs; an idle
// cmd.exe reading from this pipe is one until the pipe closes.
struct wine_keeper {
  pid_t pid = -1;
  int input = -1;
  wine_keeper() {
    // Close-on-exec: no other program started by this test may hold the
    // writing end, or cmd.exe would never see the end of its input.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(ends[0], 0);
      close(ends[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(VELMORA_WINE_RUN, VELMORA_WINE_RUN, "cmd.exe", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ends[0]);
    input = ends[1];
  }
  ~wine_keeper() {
    if (input >= 0) close(input);
    if (pid <= 0) return;
    auto deadline = steady::now() + start_limit;
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
      if (steady::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(WindowsServer, InstalledWithScStartedQueriedStopped) {
  wine_keeper keeper;
  const std::string name = "Velmora Server";
  std::filesystem::path out = dir / "sc.out";
  run_wine({"sc", "delete", name}, out);  // a leftover of an earlier run
  // The service is registered the way an administrator does it.
  ASSERT_EQ(run_wine({"sc", "create", name, "binPath=", "\"" + windows_path(VELMORA_WINDOWS_SERVER) + "\""}, out), 0)
      << read_file(out);
  auto query_until = [&](const std::string &state) {
    auto deadline = steady::now() + start_limit;
    while (steady::now() < deadline) {
      run_wine({"sc", "query", name}, out);
      if (read_file(out).find(state) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  ASSERT_EQ(run_wine({"sc", "start", name}, out), 0) << read_file(out);
  EXPECT_TRUE(query_until("4  RUNNING")) << read_file(out);
  client_connection c;
  client_error error;
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; attempt++) {
    connected = client_connect(c, "127.0.0.1", port, timeout_ms, error) == 0;
    if (!connected) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(connected) << error.message;
  if (connected) {
    ASSERT_EQ(client_greet(c, error), 0) << error.message;
    ASSERT_TRUE(open_database(c, "installed"));
    client_result result;
    ASSERT_EQ(client_execute(c, "SELECT upper('served')", result, error), 0) << error.message;
    EXPECT_EQ(result_value(result, 0, 0), "SERVED");
    client_close(c);
  }

  EXPECT_EQ(run_wine({"sc", "stop", name}, out), 0) << read_file(out);
  EXPECT_TRUE(query_until("1  STOPPED")) << read_file(out);
  EXPECT_NE(read_file(out).find("WIN32_EXIT_CODE    : 0"), std::string::npos) << read_file(out);
  EXPECT_EQ(run_wine({"sc", "delete", name}, out), 0) << read_file(out);
}

TEST_F(WindowsServer, PortInUseEndsWithAFailure) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 5), 0);

  start({"-f"});
  int status = wait_exit();
  close(holder);
  EXPECT_NE(status, 0) << log();
  EXPECT_NE(status, -1) << "still running: " << log();
  EXPECT_NE(log().find("system: bind(): "), std::string::npos) << log();
  EXPECT_NE(log().find("notice: Velmora Server stopped"), std::string::npos) << log();
}

}  // namespace
