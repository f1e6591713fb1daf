// Hostile input over loopback: malformed frames, database names that try to
// leave the data directory, SQL that reaches for files or native pointers, and
// wrong challenge answers. Each is answered or dropped as the protocol says,
// a bystander is served throughout, and nothing appears outside the data directory.
#include "server_fixture.h"

#include <cstring>

#include "protocol/wire.h"

namespace reliability {
namespace {

// These are the three things send_and_see can report after sending raw bytes.
enum class outcome { reply, dropped, silent };

// The server's folder may hold only its settings, its log and the data directory.
testing::AssertionResult nothing_outside_data(const server_process &server) {
  // Paths are relative to the server's folder with '/' separators; the first one that is not the
  // settings, the log or something under data fails the check.
  for (const std::string &path : tree_of(server.dir)) {
    // Calling rfind at position 0 tests for a prefix, so "data/x.db" passes and "database" does
    // not.
    if (path == "velmora.conf" || path == "server.log" || path == "data" || path.rfind("data/", 0) == 0) continue;
    return testing::AssertionFailure() << "found " << path << " outside the data directory";
  }
  return testing::AssertionSuccess();
}

// The password field carries whatever the caller passes, which in these tests is a 16-byte
// challenge answer or a deliberately wrong value.
std::string open_payload(char command, const std::string &name, const std::string &user, const std::string &password) {
  return std::string(1, command) + counted(name) + counted(user) + counted(password);
}

// The answer is derived from this connection's own challenge, so it is valid only for that
// connection.
std::string answer_for(const client_connection &c, const std::string &password) {
  uint8_t answer[16];
  EXPECT_EQ(client_challenge_answer(c.challenge, password, answer), 0);
  return std::string(reinterpret_cast<char *>(answer), 16);
}

std::string payload_text(const std::vector<uint8_t> &payload) { return std::string(payload.begin(), payload.end()); }

class HostileInput : public ServerFixture {
 protected:
  // The bystander is opened in SetUp and checked after each hostile step, to show that other
  // clients keep being served.
  client_connection bystander;

  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(connect_and_open(bystander, "bystander"));
  }

  // A connection greeted, and opened too when `opened`.
  testing::AssertionResult prepare(client_connection &c, bool opened) {
    client_error error;
    // When opened is set, the work goes to connect_and_open with its default database; otherwise
    // the connection is only connected and greeted, which leaves it before open.
    if (opened) return connect_and_open(c);
    if (client_connect(c, "127.0.0.1", server.port, timeout_ms, error) != 0 || client_greet(c, error) != 0) {
      return testing::AssertionFailure() << error.message;
    }
    return testing::AssertionSuccess();
  }

  // Sends `bytes` as they are and reports what the server did: one reply frame
  // (its payload in `reply`), a dropped connection, or nothing within 300 ms.
  outcome send_and_see(client_connection &c, const std::string &bytes, std::vector<uint8_t> &reply) {
    client_error error;
    // If the send itself fails, the server has already closed the connection.
    if (client_send_raw(c, bytes, error) != 0) return outcome::dropped;
    // The short time-out stays on the connection, so any caller that goes on using it must restore
    // timeout_ms itself.
    c.timeout_ms = 300;
    if (client_read_frame(c, reply, error) == 0) return outcome::reply;
    // Apart from a time-out, the only accepted failure is a lost connection; any other error kind
    // fails the expectation but is still reported as dropped.
    if (error.kind == client_error_kind::timed_out) return outcome::silent;
    EXPECT_EQ(error.kind, client_error_kind::connection_lost) << error.message;
    return outcome::dropped;
  }
};

// An error reply is built as 'E', the int32 code, then the counted message.
std::string error_reply(int32_t code, const std::string &message) {
  return std::string(1, 'E') + int32_bytes(code) + counted(message);
}

TEST_F(HostileInput, MalformedFramesAreAnsweredOrDroppedWhileOthersAreServed) {
  // A single byte of 1 is the status an open sends back when it fails.
  const std::string status_failed(1, '\1');
  const std::string malformed = error_reply(21, "malformed request");
  std::string null_entries_255;
  // Each null entry is "N" followed by a zero int32, giving 255 entries of 5 bytes.
  for (int i = 0; i < 255; i++) null_entries_255 += "N" + int32_bytes(0);
  // In the table, frames that are too large or have a negative length are dropped. A frame that
  // announces max_payload but sends one byte gets no answer, because the server waits for the
  // rest. A second "H" after the greeting is ignored. Malformed open frames get status 1, and
  // malformed execute frames get code 21.
  struct row {
    const char *what;
    bool opened;
    std::string bytes;
    outcome expected;
    std::string reply;  // the payload, for outcome::reply
  } rows[] = {
      {"negative length before open", false, int32_bytes(-1) + "abc", outcome::dropped, ""},
      {"negative length after open", true, int32_bytes(-1) + "abc", outcome::dropped, ""},
      {"513 bytes before open", false, int32_bytes(513), outcome::dropped, ""},
      {"2 GiB before open", false, int32_bytes(INT32_MAX), outcome::dropped, ""},
      {"2 GiB after open", true, int32_bytes(INT32_MAX), outcome::dropped, ""},
      {"largest frame after open, never completed", true, int32_bytes(wire::max_payload) + "E", outcome::silent, ""},
      {"greeting again", true, "H", outcome::silent, ""},
      {"open: name count past the end", false, frame("C" + int32_bytes(1000) + "ab"), outcome::reply, status_failed},
      {"open: only the command byte", false, frame("O"), outcome::reply, status_failed},
      {"open: password count past the end", false,
       frame("C" + counted("db") + counted("admin") + int32_bytes(16) + "short"), outcome::reply, status_failed},
      {"open: negative counts", false,
       frame("C" + int32_bytes(-5) + int32_bytes(INT32_MIN) + int32_bytes(-1)), outcome::reply, status_failed},
      {"execute: SQL count past the end", true, frame("E" + int32_bytes(1000) + "SELECT 1"), outcome::reply,
       malformed},
      {"execute: truncated entry", true, frame("E" + counted("SELECT ?") + std::string(1, '\0') + "\1T" +
                                                int32_bytes(40) + "x"),
       outcome::reply, malformed},
      {"execute: more entries announced than sent", true,
       frame("E" + counted("SELECT ?") + std::string(1, '\0') + "\3T" + counted("x")), outcome::reply, malformed},
      {"execute: 255 entries for one parameter", true,
       frame("E" + counted("SELECT ?") + std::string(1, '\0') + "\xff" + null_entries_255), outcome::reply,
       error_reply(25, "column index out of range")},
      {"execute: 255 entries for 255 parameters", true,
       frame("E" + counted("SELECT ?255") + std::string(1, '\0') + "\xff" + null_entries_255), outcome::reply,
       std::string("T") + int32_bytes(0) + int32_bytes(0) + int32_bytes(1) + int32_bytes(1) + int32_bytes(0)},
      {"execute: invalid UTF-8 in SQL and text", true,
       frame("E" + counted("SELECT '\xff\xfe', hex(?)") + std::string(1, '\0') + "\1T" + counted("\xc3\x28\xed\xa0\x80")),
       outcome::reply,
       std::string("T") + int32_bytes(0) + int32_bytes(0) + int32_bytes(1) + int32_bytes(2) + counted("\xff\xfe") +
           counted("C328EDA080")},
      {"unknown command byte", false, frame("\xff"), outcome::reply,
       std::string("Invalid command code (\xff)")},
      {"execute before open", false, frame("E" + counted("SELECT 1")), outcome::reply,
       error_reply(0, "Clientul nu este autentificat.")},
  };
  // Each row gets a fresh connection, so a row that drops its connection cannot affect the next
  // one.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    client_connection c;
    ASSERT_TRUE(prepare(c, r.opened));
    std::vector<uint8_t> reply;
    outcome seen = send_and_see(c, r.bytes, reply);
    // The outcomes are compared as ints so that gtest can print them.
    EXPECT_EQ(static_cast<int>(seen), static_cast<int>(r.expected));
    if (seen == outcome::reply && r.expected == outcome::reply) {
      EXPECT_EQ(payload_text(reply), r.reply);
    }
    // ASSERT stops at the first row after which the bystander is no longer served.
    ASSERT_TRUE(still_serving(bystander));
  }

  // Before the greeting, anything but the single byte "H" ends the connection.
  for (const std::string &first : {std::string("X"), std::string("HH"), frame("E")}) {
    // A raw socket skips the client library's greeting, so the first bytes the server sees are
    // exactly `first`.
    int s = raw_connect(server.port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(raw_send(s, first));
    std::string got;
    // Even "HH", which starts with a valid greeting byte, must end with the server closing the
    // connection within timeout_ms.
    EXPECT_EQ(static_cast<int>(raw_wait(s, got, timeout_ms)), static_cast<int>(peer_event::closed));
    close(s);
  }
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(still_serving(bystander));
}

TEST_F(HostileInput, DatabaseNamesStayInsideTheDataDirectory) {
  client_error error;
  // Refused before the engine: the connection stays usable and unopened.
  const std::string refused[] = {"", "..", "../escape", "/tmp/escape", "a\\b", "c:", "c:escape",
                                 std::string("a\0b", 3), "sub/name"};
  // The same connection is used for every refused name. A refusal leaves it unopened, so SELECT 1
  // must fail with code 0, the code of the execute-before-open reply, rather than an engine code.
  client_connection c;
  ASSERT_TRUE(prepare(c, false));
  for (const std::string &name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client_open(c, name, "admin", admin_password, true, error), -1);
    EXPECT_EQ(error.kind, client_error_kind::open_refused);
    client_result result;
    EXPECT_EQ(client_execute(c, "SELECT 1", result, error), -1);
    EXPECT_EQ(error.code, 0) << "the refused open must not reach the engine";
  }

  // Windows device names are ordinary file names here; the Windows build refuses them.
  for (const char *name : {"CON", "NUL", "COM1", "lpt1", "aux.x"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(client_open(c, name, "admin", admin_password, true, error), 0) << error.message;
    // Creating a table forces the file onto disk, so its presence can be checked.
    execute(c, "CREATE TABLE IF NOT EXISTS t(x)");
    EXPECT_TRUE(fs::is_regular_file(server.data() / (std::string(name) + ".db")));
  }

  // 4 KB of name: too long for a first open (over 512 bytes, the connection ends);
  // after an open, the engine cannot open such a file and the status is 1.
  std::string long_name(4096, 'n');
  // Before an open the frame limit is 512 bytes, as in the 513-byte row, so 4096 bytes of name get
  // the connection dropped.
  client_connection first;
  ASSERT_TRUE(prepare(first, false));
  std::vector<uint8_t> reply;
  EXPECT_EQ(static_cast<int>(send_and_see(first, frame(open_payload('C', long_name, "admin", answer_for(first, admin_password))),
                                          reply)),
            static_cast<int>(outcome::dropped));
  // After an open, larger frames are read in full, so the name reaches the engine, the open fails
  // there, and the status is 1.
  client_connection opened;
  ASSERT_TRUE(prepare(opened, true));
  EXPECT_EQ(static_cast<int>(send_and_see(opened, frame(open_payload('C', long_name, "admin", answer_for(opened, admin_password))),
                                          reply)),
            static_cast<int>(outcome::reply));
  EXPECT_EQ(payload_text(reply), std::string(1, '\1'));

  EXPECT_TRUE(still_serving(bystander));
  EXPECT_TRUE(nothing_outside_data(server));
  // The absolute name "/tmp/escape" was refused above, so no file may have appeared at that path.
  EXPECT_FALSE(fs::exists("/tmp/escape.db"));
}

TEST_F(HostileInput, SqlCannotReachFilesOrNativePointers) {
  fs::path outside = server.dir / "outside.db";
  fs::path data = server.data();
  fs::create_symlink(outside, data / "link.db");
  client_connection c;
  ASSERT_TRUE(connect_and_open(c, "main"));
  execute(c, "CREATE TABLE t(x)");
  // The blob is eight bytes, the width of a 64-bit pointer.
  std::string pointer_blob(8, 'A');
  const char *no_tokenizer = "not authorized to use function: fts3_tokenizer";

  struct row {
    std::string sql;
    std::vector<client_param> params;
    // Non-zero rows must fail with an engine error and exactly this code and message; 23 and 1 are
    // SQLite's SQLITE_AUTH and SQLITE_ERROR.
    int32_t code;  // 0: must succeed
    const char *message;
  } rows[] = {
      {"ATTACH '../outside.db' AS o", {}, 23, "not authorized"},
      {"ATTACH 'outside.db' AS o", {}, 23, "not authorized"},
      {"ATTACH '" + outside.string() + "' AS o", {}, 23, "not authorized"},
      {"ATTACH ? AS o", {param_text(outside.string())}, 23, "not authorized"},
      {"ATTACH '" + (data / "link.db").string() + "' AS o", {}, 23, "not authorized"},
      {"ATTACH '" + (data / "admin.dat").string() + "' AS o", {}, 23, "not authorized"},
      {"ATTACH '" + (data / "sub" / "x.db").string() + "' AS o", {}, 23, "not authorized"},
      // VACUUM INTO attaches while it runs, so the refusal comes from the step.
      {"VACUUM INTO '../vacuum.db'", {}, 23, "authorization denied"},
      {"VACUUM INTO '" + (server.dir / "vacuum.db").string() + "'", {}, 23, "authorization denied"},
      {"PRAGMA temp_store_directory = '" + server.dir.string() + "'", {}, 23, "not authorized"},
      {"PRAGMA data_store_directory = '/tmp'", {}, 23, "not authorized"},
      {"SELECT load_extension('libc.so.6')", {}, 1, "no such function: load_extension"},
      // With a bound argument the engine's own switch lets a pointer be read or
      // planted, so the function is refused in every form.
      {"SELECT fts3_tokenizer('simple', x'4141414141414141')", {}, 1, no_tokenizer},
      {"SELECT fts3_tokenizer(?)", {param_text("simple")}, 1, no_tokenizer},
      {"SELECT fts3_tokenizer('evil', ?)", {param_blob(pointer_blob)}, 1, no_tokenizer},
      {"SELECT FTS3_TOKENIZER(?, ?)", {param_text("evil"), param_blob(pointer_blob)}, 1,
       "not authorized to use function: FTS3_TOKENIZER"},
      {"CREATE VIRTUAL TABLE v USING fts3(body, tokenize=evil)", {}, 1, "unknown tokenizer: evil"},
      // Inside the data directory: admitted.
      {"ATTACH '" + (data / "other.db").string() + "' AS o", {}, 0, ""},
      {"DETACH o", {}, 0, ""},
      {"ATTACH ':memory:' AS m", {}, 0, ""},
      {"VACUUM INTO '" + (data / "copy.db").string() + "'", {}, 0, ""},
      {"CREATE VIRTUAL TABLE w USING fts3(body)", {}, 0, ""},
  };
  // The rows run in order on one connection. A refused ATTACH leaves the alias o free for the next
  // row, and DETACH o relies on the admitted ATTACH just before it.
  for (const row &r : rows) {
    SCOPED_TRACE(r.sql);
    client_result result;
    client_error error;
    int status = client_execute(c, r.sql, r.params, result, error);
    if (r.code == 0) {
      EXPECT_EQ(status, 0) << error.message;
    } else {
      // ASSERT ends the loop as soon as a hostile statement is admitted.
      ASSERT_EQ(status, -1) << "admitted with " << result.row_count << " rows";
      EXPECT_EQ(error.kind, client_error_kind::engine);
      EXPECT_EQ(error.code, r.code);
      EXPECT_EQ(error.message, r.message);
    }
  }
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(still_serving(bystander));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(nothing_outside_data(server));
  // The admitted VACUUM INTO inside data must have produced its copy.
  EXPECT_TRUE(fs::exists(data / "copy.db"));
}

TEST_F(HostileInput, WrongChallengeAnswersAreRefusedAndTheConnectionKept) {
  client_connection earlier;
  ASSERT_TRUE(prepare(earlier, false));
  // This answer is valid only for the earlier connection's challenge, so on c it is a replay.
  std::string earlier_answer = answer_for(earlier, admin_password);

  client_connection c;
  ASSERT_TRUE(prepare(c, false));
  std::string right = answer_for(c, admin_password);
  std::string flipped = right;
  // Flipping the lowest bit of the last byte gives an answer that differs from the right one by a
  // single bit.
  flipped[15] = static_cast<char>(flipped[15] ^ 1);
  struct row {
    const char *what;
    std::string user;
    std::string password;
  } rows[] = {
      {"answer for another password", "admin", answer_for(c, "Secret")},
      {"one bit off", "admin", flipped},
      {"answer to another connection's challenge", "admin", earlier_answer},
      {"the password itself", "admin", admin_password},
      {"empty", "admin", ""},
      {"15 bytes", "admin", right.substr(0, 15)},
      {"17 bytes", "admin", right + "x"},
      {"400 bytes", "admin", right + std::string(384, 'x')},
      {"user Admin", "Admin", right},
      {"user admin with a zero byte", std::string("admin\0", 6), right},
      {"empty user", "", right},
  };
  // Every row goes to the same connection c. Each must be answered with status 1 rather than
  // dropped, which shows that a wrong answer leaves the connection usable. The 400-byte row makes
  // a payload of 426 bytes, which is still under the 512-byte limit before an open.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> reply;
    ASSERT_EQ(static_cast<int>(send_and_see(c, frame(open_payload('C', "secretdb", r.user, r.password)), reply)),
              static_cast<int>(outcome::reply));
    EXPECT_EQ(payload_text(reply), std::string(1, '\1'));
    // send_and_see lowered the time-out to 300 ms, so it is restored here for the next row and for
    // the open at the end.
    c.timeout_ms = timeout_ms;
  }
  // No refused open created the database file.
  EXPECT_FALSE(fs::exists(server.data() / "secretdb.db"));
  client_error error;
  // The right password still opens the database after eleven refusals, so failed attempts do not
  // lock the connection out.
  ASSERT_EQ(client_open(c, "secretdb", "admin", admin_password, true, error), 0) << error.message;
  EXPECT_TRUE(still_serving(bystander));
}

}  // namespace
}  // namespace reliability
