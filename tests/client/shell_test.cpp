// The velmora shell through its real binary against the real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

extern char **environ;

namespace {

// status is also -1 when the shell could not be spawned or was killed at the deadline; out and err
// hold the files' contents.
struct run_output {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out, err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One server serves the whole suite; each test uses its own database names, created with --create,
// so tests do not see each other's tables.
class Shell : public ::testing::Test {
 protected:
  static server_process *server;

  static void SetUpTestSuite() {
    server = new server_process;
    std::string message;
    // If the start fails, server stays null, and SetUp then fails every test instead of running it
    // against nothing.
    if (server_process_start(*server, VELMORA_SERVER_PATH, message) != 0) {
      delete server;
      server = nullptr;
      FAIL() << message;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_NE(server, nullptr); }

  // Runs the shell with `arguments` after the connection options, `input` on its
  // standard input, and the password in the environment; at most 30 s.
  run_output run(std::vector<std::string> arguments, const std::string &input = "",
                 const std::string &password = "") {
    // counter belongs to the fixture object and starts at 0 in each test, so the shell-N files are
    // reused across tests; both writers truncate them first.
    std::string base = server->directory + "/shell-" + std::to_string(counter++);
    std::ofstream(base + ".in", std::ios::binary) << input;
    // The port goes first; the test's arguments, the database name included, follow.
    std::vector<std::string> argv = {VELMORA_SHELL_PATH, "-p", std::to_string(server->port)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // An empty password argument means the server's own, so a test cannot send an empty one. HOME
    // points at the server's directory, not the user's.
    std::vector<std::string> env_strings = {"VELMORA_PASSWORD=" + (password.empty() ? server->password : password),
                                            "HOME=" + server->directory};
    std::vector<char *> env;
    for (std::string &e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from the .in file and both outputs go to files, so the polling loop
    // below never has to drain a pipe for the shell to go on.
    posix_spawn_file_actions_addopen(&actions, 0, (base + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    run_output result;
    // posix_spawn, not posix_spawnp, so args[0] must be a path; when the spawn fails the result
    // keeps status -1 and empty output.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms; past 30 s the shell is killed and reaped, WIFEXITED is then false, and
    // status stays -1.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = read_all(base + ".out");
    result.err = read_all(base + ".err");
    return result;
  }

  int counter = 0;
};

server_process *Shell::server = nullptr;

TEST_F(Shell, PipedScript) {
  // Statements across lines, two on one line, a ';' inside a string and a trigger body.
  run_output r = run({"--create", "piped"},
                     "CREATE TABLE t(a INTEGER, b TEXT);\n"
                     "CREATE TABLE log(n);\n"
                     "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN\n"
                     "  INSERT INTO log VALUES (new.a); INSERT INTO log VALUES (-new.a);\n"
                     "END;\n"
                     "INSERT INTO t VALUES (1, 'x;y'); INSERT INTO t\n"
                     "  VALUES (22, 'hello');\n"
                     "SELECT a, b FROM t ORDER BY a;\n"
                     "SELECT count(*) FROM log\n");  // the last statement may lack its ';'
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The shell names the columns column1 and column2 and right-aligns the numbers under their
  // header; the count is 4 because the trigger adds two log rows for each of the two inserts.
  EXPECT_EQ(r.out,
            " column1 | column2\n"
            "---------+---------\n"
            "       1 | x;y\n"
            "      22 | hello\n"
            "(2 rows)\n"
            " column1\n"
            "---------\n"
            "       4\n"
            "(1 row)\n");
}

TEST_F(Shell, EveryOutputMode) {
  ASSERT_EQ(run({"--create", "modes", "-c", "CREATE TABLE m(a, b); INSERT INTO m VALUES (1, 'a,\"b\"'), (NULL, 'ü');"}).status, 0);
  struct mode_case {
    const char *mode;
    const char *expected;
  } cases[] = {
      {"table", " column1 | column2\n---------+---------\n       1 | a,\"b\"\n         | ü\n(2 rows)\n"},
      {"csv", "column1,column2\r\n1,\"a,\"\"b\"\"\"\r\n,ü\r\n"},
      {"json", "[{\"column1\":\"1\",\"column2\":\"a,\\\"b\\\"\"},\n{\"column1\":\"\",\"column2\":\"ü\"}]\n"},
      {"line", "column1 = 1\ncolumn2 = a,\"b\"\n\ncolumn1 = \ncolumn2 = ü\n"},
  };
  // In csv, a field with a comma or quote is quoted with its quotes doubled, and lines end in
  // CRLF; json gives every value as a string and NULL as ""; line mode puts a blank line between
  // rows.
  for (const mode_case &c : cases) {
    run_output r = run({"--mode", c.mode, "-c", "SELECT a, b FROM m ORDER BY rowid", "modes"});
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(r.out, c.expected) << c.mode;
  }
}

TEST_F(Shell, DotCommands) {
  std::string script = server->directory + "/script.sql";
  std::ofstream(script) << "INSERT INTO d VALUES (2);\n";
  run_output r = run({"--create", "dots"},
                     "CREATE TABLE d(x);\n"
                     ".read " + script + "\n"
                     ".mode csv\n"
                     ".headers off\n"
                     "SELECT x FROM d;\n"
                     ".create other\n"
                     "SELECT count(*) FROM sqlite_schema;\n"
                     ".mode\n"
                     ".timer on\n"
                     "SELECT 5;\n"
                     ".quit\n"
                     "SELECT 'not reached';\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Output is compared up to the first "Time: ": 2 from the .read script, 0 schema rows in the
  // newly created other, the mode name from a bare .mode, then 5; nothing after .quit runs.
  EXPECT_EQ(r.out.substr(0, r.out.find("Time: ")), "2\r\n0\r\ncsv\n5\r\n");
  EXPECT_NE(r.out.find("Time: "), std::string::npos);
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

TEST_F(Shell, FailuresSetTheExitCode) {
  run_output r = run({"--create", "-c", "SELECT * FROM missing", "errors"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error (code 1): no such table: missing\n");

  // A piped script goes on after a failed statement and still exits with 1.
  r = run({"--mode", "csv", "errors"}, "SELECT 1;\nSELEC 2;\nSELECT 3;\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "column1\r\n1\r\ncolumn1\r\n3\r\n");
  EXPECT_EQ(r.err, "Error (code 1): near \"SELEC\": syntax error\n");

  // Statement failures exit with 1; a refused open, a database that does not exist when --create
  // is not given, and an unknown mode exit with 2.
  r = run({"-c", "SELECT 1", "errors"}, "", "wrong password");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;

  r = run({"-c", "SELECT 1", "never-created"});
  EXPECT_EQ(r.status, 2);

  r = run({"--mode", "fancy", "errors"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
