// The open and create command: status replies, what each refusal leaves behind,
// the administrator's challenge answer and the making of admin.dat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "database/database.h"
#include "database_fixture.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// A framed reply to open or create: a 4-byte length of 1, then the status byte, which is 0 when
// opened and 1 when failed.
const bytes status_open_reply = {0x01, 0x00, 0x00, 0x00, 0x00};
const bytes status_failed_reply = {0x01, 0x00, 0x00, 0x00, 0x01};

// Each pair of hex digits becomes one byte, so "0bff" gives {0x0B, 0xFF}. A trailing odd digit is
// dropped, and a non-hex pair makes std::stoi throw.
bytes hex(std::string_view text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The whole file as raw bytes; a file that cannot be opened yields an empty vector.
bytes file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using OpenDatabase = database_fixture;

TEST_F(OpenDatabase, CreateMakesTheFileAndOpenNeedsIt) {
  // 'O' on a missing file reaches the engine: refused, but the client is in state 2.
  EXPECT_EQ(exchange(open_request('O', "sales")), status_failed_reply);
  // Even though the reply reports failure, the protocol moved to the opened state and holds a
  // connection, yet no file was made.
  EXPECT_EQ(p->state, protocol_state_opened);
  EXPECT_NE(p->db, nullptr);
  EXPECT_FALSE(fs::exists(data_dir / "sales.db"));
  // That connection reports the failed open to every statement.
  EXPECT_EQ(execute("SELECT 1"), error_reply(14, "unable to open database file"));

  // 'C' creates the missing file, and the same connection slot now works.
  EXPECT_EQ(exchange(open_request('C', "sales")), status_open_reply);
  EXPECT_TRUE(fs::exists(data_dir / "sales.db"));
  EXPECT_EQ(result_of(execute("CREATE TABLE t(x)")).rows, 0);

  // With the file present, 'O' succeeds and sees the table made through the earlier connection.
  EXPECT_EQ(exchange(open_request('O', "sales")), status_open_reply);
  EXPECT_EQ(result_of(execute("SELECT count(*) FROM t")).values, std::vector<std::string>{"0"});
}

TEST_F(OpenDatabase, NamesAreUsedAsTheyStand) {
  // Case, inner dots, blanks and bytes above 127 all pass unchanged into the file name.
  for (std::string name : {"Mixed Case", "a.b", "coal\xC4\x83", "."}) {
    EXPECT_EQ(open(name), 0) << name;
    EXPECT_TRUE(fs::exists(data_dir / (name + ".db"))) << name;
  }
}

// A request refused before the engine changes neither state nor connection.
struct refusal {
  // The label SCOPED_TRACE shows when a case fails.
  const char *what;
  request payload;
};

// Every case runs twice: first from the greeted state with no connection, then after "kept" is
// open. Neither run may move the state or replace the connection.
TEST_F(OpenDatabase, RefusalsBeforeTheEngineChangeNothing) {
  const bytes right = answer();
  // long_answer has 17 bytes. wrong flips the lowest bit of the 16th byte, so the two differ from
  // the right answer in length or in content only.
  bytes long_answer = right;
  long_answer.push_back(0);
  bytes wrong = right;
  wrong[15] ^= 1;
  const refusal cases[] = {
      {"only the command byte", request().byte('C')},
      {"name count past the end", request().byte('C').int32(10).raw("abc")},
      {"user count cut short", request().byte('C').string("x").raw("\x05\x00")},
      {"password missing", request().byte('C').string("x").string("admin")},
      {"password longer than the payload", request().byte('C').string("x").string("admin").int32(16).raw("abc")},
      {"other user", request().byte('C').string("x").string("root").string(right)},
      {"user name differs in case", request().byte('C').string("x").string("Admin").string(right)},
      {"empty user and password", request().byte('C').string("x").int32(0).int32(-3)},
      {"wrong answer", request().byte('C').string("x").string("admin").string(wrong)},
      {"answer of 15 bytes",
       request().byte('C').string("x").string("admin").string(bytes(right.begin(), right.end() - 1))},
      {"answer of 17 bytes", request().byte('C').string("x").string("admin").string(long_answer)},
      {"the password in clear", request().byte('C').string("x").string("admin").string("secret")},
      {"empty name", request().byte('C').int32(0).string("admin").string(right)},
      {"negative name count", request().byte('C').int32(-1).string("admin").string(right)},
      {"two dots", request().byte('C').string("..").string("admin").string(right)},
      {"slash", request().byte('C').string("a/b").string("admin").string(right)},
      {"backslash", request().byte('C').string("a\\b").string("admin").string(right)},
      {"colon", request().byte('C').string("c:x").string("admin").string(right)},
      {"zero byte", request().byte('C').string(std::string_view("a\0b", 3)).string("admin").string(right)},
      {"parent path", request().byte('O').string("../data/x").string("admin").string(right)},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    // In state 1 the client stays there, holding no connection.
    EXPECT_EQ(exchange(c.payload), status_failed_reply);
    EXPECT_EQ(p->state, protocol_state_greeted);
    EXPECT_EQ(p->db, nullptr);
  }

  // The second pass starts from a working connection.
  ASSERT_EQ(open("kept"), 0);
  // The pointer is kept to prove that no refusal swaps or closes the connection.
  sqlite3 *kept = p->db;
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exchange(c.payload), status_failed_reply);
    EXPECT_EQ(p->state, protocol_state_opened);
    EXPECT_EQ(p->db, kept);
  }
  // The kept connection still answers statements after all the refusals.
  EXPECT_EQ(result_of(execute("SELECT 7")).values, std::vector<std::string>{"7"});
  // Only the one database was ever made.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 2);  // kept.db, admin.dat
}

// Bytes after the password field are ignored, and the database is still created.
TEST_F(OpenDatabase, BytesAfterThePasswordDoNotMatter) {
  request r = open_request('C', "extra");
  r.raw("trailing bytes");
  EXPECT_EQ(exchange(r), status_open_reply);
}

// The challenge is fixed to the bytes 0 to 15. admin.dat is written directly with a fixed digest,
// so the server checks the answer against the file, not against the setting.
TEST_F(OpenDatabase, ChallengeAnswerTestVector) {
  for (int i = 0; i < wire::challenge_size; i++) p->challenge[i] = static_cast<uint8_t>(i);
  {
    std::ofstream out(data_dir / "admin.dat", std::ios::binary);
    bytes digest = hex("5ebe2294ecd0e0f08eab7690d2a6ee69");
    out.write(reinterpret_cast<const char *>(digest.data()), static_cast<std::streamsize>(digest.size()));
  }
  // The known answer for that digest and challenge, sent as raw bytes.
  bytes vector_answer = hex("0bb33db0e6a0e713c5b45b69869757c6");
  EXPECT_EQ(exchange(request().byte('C').string("v").string("admin").string(vector_answer)), status_open_reply);
  // The same answer to another challenge is refused.
  p->challenge[0] = 0xFF;
  EXPECT_EQ(exchange(request().byte('C').string("v").string("admin").string(vector_answer)), status_failed_reply);
}

// The first open makes admin.dat from AdminPassword. The test compares it with the same fixed
// digest used in the test vector.
TEST_F(OpenDatabase, AdminFileIsMadeOwnerOnlyFromTheSetting) {
  ASSERT_FALSE(fs::exists(data_dir / "admin.dat"));
  EXPECT_EQ(open("first"), 0);
  EXPECT_EQ(file_bytes(data_dir / "admin.dat"), hex("5ebe2294ecd0e0f08eab7690d2a6ee69"));
  // Permissions are checked only where the path separator is '/', taken here as a POSIX file
  // system.
  if (path_separator == '/') {
    EXPECT_EQ(fs::status(data_dir / "admin.dat").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 2);

  // Once made, the file rules: the setting is read only to make a missing file.
  write_settings("DataDir = " + data_dir.string() + "\nAdminPassword = changed\n");
  // open() still answers with the password "secret", and that succeeds, while below an answer
  // built from the new setting is refused.
  EXPECT_EQ(open("second"), 0);
  EXPECT_EQ(
      exchange(request().byte('C').string("third").string("admin").string(challenge_answer("changed", p->challenge))),
      status_failed_reply);
}

// With neither admin.dat nor AdminPassword, the open is refused and stderr must name both. The
// state stays greeted, and no file is created.
TEST_F(OpenDatabase, NoAdminFileAndNoSettingRefusesAndSaysWhatToSet) {
  write_settings("DataDir = " + data_dir.string() + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange(open_request('C', "x")), status_failed_reply);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("AdminPassword"), std::string::npos) << log;
  EXPECT_NE(log.find("admin.dat"), std::string::npos) << log;
  EXPECT_EQ(p->state, protocol_state_greeted);
  EXPECT_FALSE(fs::exists(data_dir / "admin.dat"));
  EXPECT_FALSE(fs::exists(data_dir / "x.db"));
}

// A five-byte admin.dat is not a digest, so even the right answer to "secret" is refused.
TEST_F(OpenDatabase, AdminFileOfTheWrongSizeRefusesEveryone) {
  std::ofstream(data_dir / "admin.dat", std::ios::binary) << "short";
  EXPECT_EQ(exchange(open_request('C', "x")), status_failed_reply);
  // The setting does not overwrite a file that exists.
  EXPECT_EQ(file_bytes(data_dir / "admin.dat"), as_bytes("short"));
}

// Three settings count as "not set": DataDir missing, DataDir empty, and DataDir longer than a
// setting may be. Each one refuses the open and logs the exact text checked below.
TEST_F(OpenDatabase, DataDirectoryNotSet) {
  const std::string settings[] = {
      "AdminPassword = secret\n",
      "DataDir =\nAdminPassword = secret\n",
      // Longer than a setting may be: not set, never cut to another directory.
      "DataDir = " + data_dir.string() + "/" + std::string(1024, 'd') + "\nAdminPassword = secret\n",
  };
  for (const std::string &text : settings) {
    write_settings(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(open_request('C', "x")), status_failed_reply);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Directorul unde ar trebui sa fie stocata baza de date nu este setat."), std::string::npos)
        << log;
    EXPECT_EQ(p->state, protocol_state_greeted);
    // get_data_dir reports a null pointer for each case rather than a cut or empty path.
    EXPECT_EQ(get_data_dir(), nullptr);
  }
  // Without any settings file, the directory is also unset and the open is refused.
  fs::remove(root / "velmora.conf");
  EXPECT_EQ(get_data_dir(), nullptr);
  EXPECT_EQ(exchange(open_request('C', "x")), status_failed_reply);
}

// One separator is always appended, even when the value already ends with one: "/some/dir/"
// becomes "/some/dir//" where the separator is '/'. The directory does not need to exist for this.
TEST_F(OpenDatabase, DataDirectoryEndsWithOneSeparatorAdded) {
  write_settings("DataDir = /some/dir\n");
  EXPECT_EQ(std::string(get_data_dir()), std::string("/some/dir") + path_separator);
  write_settings("DataDir = /some/dir/\n");
  EXPECT_EQ(std::string(get_data_dir()), std::string("/some/dir/") + path_separator);
}

// The setting is read again at each open, so the second database lands in the new directory.
TEST_F(OpenDatabase, ChangedDirectoryAppliesToTheNextOpen) {
  ASSERT_EQ(open("one"), 0);
  fs::path other = root / "other";
  fs::create_directories(other);
  write_settings("DataDir = " + other.string() + "\nAdminPassword = secret\n");
  EXPECT_EQ(open("two"), 0);
  EXPECT_TRUE(fs::exists(other / "two.db"));
  EXPECT_FALSE(fs::exists(data_dir / "two.db"));
}

// A DataDir that does not exist is neither created nor used.
TEST_F(OpenDatabase, MissingDirectoryIsNotCreated) {
  fs::path missing = root / "missing";
  write_settings("DataDir = " + missing.string() + "\n");
  // admin.dat cannot be had there either, so the open stops before the engine.
  EXPECT_EQ(exchange(open_request('C', "x")), status_failed_reply);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(OpenDatabase, FailedSecondOpenLeavesNoUsableConnection) {
  ASSERT_EQ(open("first"), 0);
  ASSERT_EQ(result_of(execute("CREATE TABLE t(x)")).rows, 0);
  // Opening a missing file with 'O' returns status 1 but still replaces the working connection.
  EXPECT_EQ(open("absent", 'O'), 1);
  EXPECT_EQ(p->state, protocol_state_opened);
  // The replacement connection fails every statement with code 14 until a successful open.
  EXPECT_EQ(execute("SELECT * FROM t"), error_reply(14, "unable to open database file"));
  // Reopening the first database restores access to its table.
  EXPECT_EQ(open("first", 'O'), 0);
  EXPECT_EQ(result_of(execute("SELECT * FROM t")).rows, 0);
}

// check_database_name returns -1 for an empty name, the exact name "..", a slash, a backslash, a
// colon or a zero byte, and 0 otherwise. So ".", "..." and "a..b" are all accepted.
TEST(DatabaseName, Checks) {
  struct {
    std::string_view name;
    int expected;
  } cases[] = {
      {"", -1},        {"..", -1},
      {"a/b", -1},     {"a\\b", -1},
      {"c:", -1},      {std::string_view("a\0", 2), -1},
      {".", 0},        {"...", 0},
      {"a..b", 0},     {"name with spaces", 0},
      {"\xFF\x80", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(
        check_database_name(reinterpret_cast<const uint8_t *>(c.name.data()), static_cast<int32_t>(c.name.size())),
        c.expected)
        << c.name;
  }
}

}  // namespace
