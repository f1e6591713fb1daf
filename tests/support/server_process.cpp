// Test servers: each run gets its own directory, port and password, so tests
// running in parallel never share a server's state.
#include "server_process.h"

#include <arpa/inet.h>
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
#include <thread>

#include "velmora_client.h"

namespace {

// Asks the kernel for a free loopback port by binding to port 0 and reading back the port it
// assigned; the socket is closed at once, so the port is only known to be free at that moment.
// Returns -1 when the socket cannot be made or bound.
int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// Reaps the child without blocking, and only if it has already ended. It sets `pid` to -1 so that
// later stop calls never signal a process that was already reaped. The exit status is discarded.
bool exited(server_process &server) {
  int status = 0;
  if (server.pid > 0 && waitpid(server.pid, &status, WNOHANG) == server.pid) {
    server.pid = -1;
    return true;
  }
  return false;
}

}  // namespace

// Copying is deleted, so each run has exactly one owner; destruction kills the child and removes
// its directory.
server_process::~server_process() { server_process_stop(*this); }

// Reads the whole log file; a log that cannot be opened yields an empty string.
std::string server_process_log(const server_process &server) {
  std::ifstream in(server.directory + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int server_process_start(server_process &server, const std::string &binary, std::string &message) {
  // Ends any earlier run first, so its process and directory are not leaked when a
  // `server_process` is reused.
  server_process_stop(server);
  char pattern[] = "/tmp/velmora-test-XXXXXX";
  if (!mkdtemp(pattern)) {
    message = "mkdtemp failed";
    return -1;
  }
  server.directory = pattern;
  std::filesystem::create_directory(server.directory + "/data");
  // The process id and a random number make each run's password distinct from other test processes
  // running at the same time.
  server.password = "pw-" + std::to_string(getpid()) + "-" + std::to_string(std::rand());

  // The port was free a moment ago; another process may take it first, so retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt takes a fresh port and rewrites the settings file; the ofstream truncates, so
    // the file never keeps an earlier attempt's port.
    server.port = free_loopback_port();
    std::string settings = server.directory + "/velmora.conf";
    {
      std::ofstream out(settings);
      out << "DataDir = " << server.directory << "/data\n"
          << "AdminPassword = " << server.password << "\n"
          << "Port = " << server.port << "\n"
          << "LogLevel = debug\n";
    }
    std::string log_path = server.directory + "/server.log";
    pid_t pid = fork();
    if (pid < 0) {
      message = "fork failed";
      return -1;
    }
    // Child: stdout and stderr go to the log in append mode, so the output of every attempt stays
    // in one file. Exit code 127 means exec failed.
    if (pid == 0) {
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null_in = open("/dev/null", O_RDONLY);
      if (log >= 0) dup2(log, 2), dup2(log, 1);
      if (null_in >= 0) dup2(null_in, 0);
      setenv("VELMORA_CONFIG", settings.c_str(), 1);
      execl(binary.c_str(), binary.c_str(), "-f", static_cast<char *>(nullptr));
      _exit(127);
    }
    server.pid = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      client_connection probe;
      client_error error;
      // The server counts as ready once a plain TCP connect succeeds. The probe is destroyed on
      // each pass, so no connection stays open.
      if (client_connect(probe, "127.0.0.1", server.port, 1000, error) == 0) return 0;
      // An early exit usually means the port was taken, so the next attempt is tried with a new
      // port.
      if (exited(server)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that is still running but not accepting connections is not retried. `pid` stays
    // set, so a later stop or the destructor still kills it.
    if (server.pid > 0) {
      message = "the server did not accept connections within 10 s\n" + server_process_log(server);
      return -1;
    }
  }
  message = "the server exited at start\n" + server_process_log(server);
  return -1;
}

// SIGTERM, then a poll every 10 ms for up to 5 s, then SIGKILL and a blocking wait. Directory
// removal reports errors through `ignored` rather than throwing, which keeps the destructor from
// throwing. Clearing the fields makes a second call do nothing.
void server_process_stop(server_process &server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exited(server) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (server.pid > 0) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, nullptr, 0);
      server.pid = -1;
    }
  }
  if (!server.directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(server.directory, ignored);
    server.directory.clear();
  }
}
