// The client library against the real server binary over loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "server_process.h"
#include "velmora_client.h"

namespace {

// Each test starts its own server process and gets a connection that is already connected and
// greeted; the members keep the last call's result and error for the checks that follow.
class ClientServer : public ::testing::Test {
 protected:
  server_process server;
  client_connection connection;
  client_error error;
  client_result result;

  // The steps depend on each other: the port comes from the started server, and greeting needs the
  // connection. A failed ASSERT here ends the test before its body runs, with the server's or
  // client's message attached.
  void SetUp() override {
    std::string message;
    ASSERT_EQ(server_process_start(server, VELMORA_SERVER_PATH, message), 0) << message;
    ASSERT_EQ(client_connect(connection, "127.0.0.1", server.port, 5000, error), 0) << error.message;
    ASSERT_EQ(client_greet(connection, error), 0) << error.message;
  }

  // Opens or creates database t as admin with the password the started server holds. As a gtest
  // ASSERT inside a helper, a failure returns from this helper only and the test goes on; the
  // server's log is printed to explain the refusal.
  void open_fresh() {
    ASSERT_EQ(client_open(connection, "t", "admin", server.password, true, error), 0) << server_process_log(server);
  }

  // Leaves its output in result, which the test reads after the call; the statement text is
  // printed with the message on failure.
  void execute(const std::string &sql, const std::vector<client_param> &params = {}) {
    ASSERT_EQ(client_execute(connection, sql, params, result, error), 0) << sql << ": " << error.message;
  }
};

TEST_F(ClientServer, SessionWithEveryParameterType) {
  open_fresh();
  execute("CREATE TABLE v(b BLOB, i INTEGER, n, t TEXT)");
  std::string blob("\0\xff\x01", 3);
  // -2147483647 - 1 gives the smallest 32-bit int without writing a literal that does not fit in
  // int.
  execute("INSERT INTO v VALUES(?, ?, ?, ?)", {param_blob(blob), param_int(-2147483647 - 1), param_null(), param_text("héllo")});
  EXPECT_EQ(result.change_count, 1);
  EXPECT_EQ(result.row_id, 1);
  EXPECT_EQ(result.column_count, 0);
  execute("INSERT INTO v VALUES(x'', 7, NULL, '')");
  EXPECT_EQ(result.row_id, 2);

  // Values come back as text with no type, so typeof() checks on the server side that n was stored
  // as NULL and b as a blob.
  execute("SELECT b, i, typeof(n), t, typeof(b) FROM v ORDER BY rowid");
  ASSERT_EQ(result.row_count, 2);
  ASSERT_EQ(result.column_count, 5);
  EXPECT_EQ(result_value(result, 0, 0), blob);
  EXPECT_EQ(result_value(result, 0, 1), "-2147483648");
  EXPECT_EQ(result_value(result, 0, 2), "null");
  EXPECT_EQ(result_value(result, 0, 3), "héllo");
  EXPECT_EQ(result_value(result, 0, 4), "blob");
  // The empty blob and the empty text of row 2 both arrive as empty strings.
  EXPECT_EQ(result_value(result, 1, 0), "");
  EXPECT_EQ(result_value(result, 1, 3), "");

  // An engine error is typed and leaves the connection usable.
  EXPECT_EQ(client_execute(connection, "SELECT * FROM missing", result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::engine);
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, "no such table: missing");
  execute("SELECT count(*) FROM v");
  EXPECT_EQ(result_value(result, 0, 0), "2");
}

TEST_F(ClientServer, RefusalsAndTheUnopenedConnection) {
  // Before any open the server answers with its not-authenticated error.
  EXPECT_EQ(client_execute(connection, "SELECT 1", result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::engine);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.message, "Clientul nu este autentificat.");

  struct refusal {
    const char *why;
    const char *name;
    const char *user;
    bool right_password;
    bool create;
  } cases[] = {
      {"wrong password", "t", "admin", false, true},
      {"unknown user", "t", "root", true, true},
      {"name with a slash", "../t", "admin", true, true},
      {"open of a missing file", "absent", "admin", true, false},
  };
  // A wrong password is sent as "nope"; every case must be refused with open_refused, and why
  // names the case that failed.
  for (const refusal &c : cases) {
    EXPECT_EQ(client_open(connection, c.name, c.user, c.right_password ? server.password : "nope", c.create, error), -1)
        << c.why;
    EXPECT_EQ(error.kind, client_error_kind::open_refused) << c.why;
  }
  // The connection stays usable after refusals.
  open_fresh();
  execute("SELECT 1");
  EXPECT_EQ(result_value(result, 0, 0), "1");
}

TEST_F(ClientServer, LargeResultArrivesWhole) {
  open_fresh();
  // About 2.5 MB of reply, received over many reads. The server grows its reply
  // block a KiB at a time, which is slow under sanitizers: allow for that.
  connection.timeout_ms = 60000;
  execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000) "
          "SELECT x, printf('%050d', x) FROM c");
  // printf('%050d') pads to 50 digits, so the last row, x = 40000, reads as 45 zeros followed by
  // 40000.
  ASSERT_EQ(result.row_count, 40000);
  EXPECT_EQ(result_value(result, 39999, 0), "40000");
  EXPECT_EQ(result_value(result, 39999, 1), std::string(45, '0') + "40000");
}

TEST_F(ClientServer, TimeOutAndLossAreTypedAndEndTheConnection) {
  open_fresh();
  // A statement that runs far longer than the call may wait.
  connection.timeout_ms = 100;
  EXPECT_EQ(client_execute(connection,
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                           "SELECT count(*) FROM c",
                           result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::timed_out);
  // After the time-out the connection counts as gone: the next call fails with not_connected.
  EXPECT_EQ(client_execute(connection, "SELECT 1", result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::not_connected);

  // A second connection is needed because the first is no longer usable; once it is open, its
  // server is killed under it so the next call meets the loss.
  client_connection second;
  ASSERT_EQ(client_connect(second, "127.0.0.1", server.port, 10000, error), 0);
  ASSERT_EQ(client_greet(second, error), 0) << error.message;
  ASSERT_EQ(client_open(second, "t", "admin", server.password, true, error), 0);
  kill(server.pid, SIGKILL);
  waitpid(server.pid, nullptr, 0);
  // The child is reaped just above, so pid is set to -1 and no longer names it.
  server.pid = -1;
  EXPECT_EQ(client_execute(second, "SELECT 1", result, error), -1);
  EXPECT_EQ(error.kind, client_error_kind::connection_lost) << error.message;
}

}  // namespace
