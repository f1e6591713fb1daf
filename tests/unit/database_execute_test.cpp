// The execute command: result and error replies byte for byte, the parameter
// types, and the replies for requests the engine cannot answer by itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/database.h"
#include "database_fixture.h"

namespace {

using strings = std::vector<std::string>;

// One encoded parameter entry: the type byte and the counted value.
bytes entry(uint8_t type, std::string_view value) {
  // `string` writes a 4-byte little-endian count followed by the bytes, as the cut-short cases in
  // RefusedParameters show.
  request r;
  r.byte(type).string(value);
  return r.payload;
}

// Entries are simply concatenated, with no separators or count; the count byte travels separately
// in `execute`.
bytes entries(std::initializer_list<bytes> list) {
  bytes all;
  for (const bytes &e : list) all.insert(all.end(), e.begin(), e.end());
  return all;
}

// Every test starts with the database "test" already opened on the fixture's protocol `p`.
class Execute : public database_fixture {
 protected:
  void SetUp() override {
    database_fixture::SetUp();
    ASSERT_EQ(open("test"), 0);
  }
};

// 39 = 1 type byte + 4 code bytes + 4 count bytes + 30 message bytes. The request has the 'E'
// byte, the SQL, and then two zero bytes. A fresh greeted protocol gets error code 0 before any
// open. A 'C' with a wrong password gets the one-byte payload 1, and execute is still refused in
// the same way.
TEST_F(Execute, BeforeAnOpenReachedTheEngine) {
  // clang-format off
  bytes expected = {
      0x27, 0x00, 0x00, 0x00,  // payload length 39
      'E',
      0x00, 0x00, 0x00, 0x00,  // code 0
      0x1E, 0x00, 0x00, 0x00,  // message length 30
  };
  // clang-format on
  bytes message = as_bytes("Clientul nu este autentificat.");
  expected.insert(expected.end(), message.begin(), message.end());
  protocol *fresh = new_greeted_protocol();
  EXPECT_EQ(exchange(fresh, request().byte('E').string("SELECT 1").byte(0).byte(0).payload), expected);
  // A refused open does not change that.
  EXPECT_EQ(exchange(fresh, request().byte('C').string("test").string("admin").string("wrong").payload),
            bytes({1, 0, 0, 0, 1}));
  EXPECT_EQ(exchange(fresh, request().byte('E').string("SELECT 1").byte(0).byte(0).payload), expected);
  protocol_free(fresh);
}

TEST_F(Execute, OpenThatGotNoConnection) {
  // An open that reached the engine but obtained no connection at all.
  protocol *fresh = new_greeted_protocol();
  // Sets the state directly, to simulate an open that never produced an engine connection; the
  // execute is then answered with code 7.
  fresh->state = protocol_state_opened;
  EXPECT_EQ(exchange(fresh, request().byte('E').string("SELECT 1").byte(0).byte(0).payload),
            error_reply(7, "out of memory"));
  protocol_free(fresh);
}

// A 'T' reply holds four little-endian int32 values (row id, changes, rows, columns), then each
// value counted. Here 22 = 1 + 16 + 4 + 1.
TEST_F(Execute, SelectOfOne) {
  // clang-format off
  const bytes expected = {
      0x16, 0x00, 0x00, 0x00,  // payload length 22
      'T',
      0x00, 0x00, 0x00, 0x00,  // row id
      0x00, 0x00, 0x00, 0x00,  // change count
      0x01, 0x00, 0x00, 0x00,  // row count
      0x01, 0x00, 0x00, 0x00,  // column count
      0x01, 0x00, 0x00, 0x00, '1',
  };
  // clang-format on
  EXPECT_EQ(execute("SELECT 1"), expected);
}

// 17 = 1 + 16; an insert returns no columns and no values.
TEST_F(Execute, InsertReportsRowIdAndChanges) {
  ASSERT_EQ(result_of(execute("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)")).rows, 0);
  // clang-format off
  const bytes inserted = {
      0x11, 0x00, 0x00, 0x00,  // payload length 17
      'T',
      0x07, 0x00, 0x00, 0x00,  // row id
      0x01, 0x00, 0x00, 0x00,  // change count
      0x00, 0x00, 0x00, 0x00,  // row count
      0x00, 0x00, 0x00, 0x00,  // column count
  };
  // clang-format on
  EXPECT_EQ(execute("INSERT INTO t(id, a) VALUES (7, 'x')"), inserted);

  // A statement that changes nothing leaves the connection's values as they were.
  result empty = result_of(execute("SELECT a, b FROM t WHERE id = 0"));
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.columns, 2);
  EXPECT_EQ(empty.row_id, 7);
  EXPECT_EQ(empty.changes, 1);

  // Only the low 32 bits of the row id travel.
  result big = result_of(execute("INSERT INTO t(id) VALUES (4294967301)"));
  // 4294967301 is 2^32 + 5, so the row id that travels is 5.
  EXPECT_EQ(big.row_id, 5);
  EXPECT_EQ(big.changes, 1);

  result updated = result_of(execute("UPDATE t SET b = 1"));
  // The update touches both rows, with ids 7 and 4294967301, so the change count is 2.
  EXPECT_EQ(updated.changes, 2);
}

// 29 = 1 + 16 + 3 × 4. NULL, an empty text and an empty blob are each sent as a bare zero count,
// so the reply cannot tell them apart.
TEST_F(Execute, EmptyValuesAllHaveLengthZero) {
  // clang-format off
  const bytes expected = {
      0x1D, 0x00, 0x00, 0x00,  // payload length 29
      'T',
      0x00, 0x00, 0x00, 0x00,  // row id
      0x00, 0x00, 0x00, 0x00,  // change count
      0x01, 0x00, 0x00, 0x00,  // row count
      0x03, 0x00, 0x00, 0x00,  // column count
      0x00, 0x00, 0x00, 0x00,  // NULL
      0x00, 0x00, 0x00, 0x00,  // ''
      0x00, 0x00, 0x00, 0x00,  // x''
  };
  // clang-format on
  EXPECT_EQ(execute("SELECT NULL, '', x''"), expected);
}

// Numbers travel as their text, and a blob travels as its raw bytes 00 FF.
TEST_F(Execute, ValuesArriveAsText) {
  result r = result_of(execute("SELECT 42, -1.5, 'text', x'00FF' UNION ALL SELECT 1, 2, 3, 4"));
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.values, strings({"42", "-1.5", "text", std::string("\0\xFF", 2), "1", "2", "3", "4"}));
}

// The text after the first statement is not run. The DROP of a missing table would otherwise have
// given an error reply.
TEST_F(Execute, OnlyTheFirstStatementRuns) {
  result r = result_of(execute("SELECT 1; SELECT 2; DROP TABLE nothing"));
  EXPECT_EQ(r.values, strings{"1"});
}

// `error_reply` takes the engine's result code and message: 1 for a missing table or a syntax
// error, 19 for a UNIQUE constraint.
TEST_F(Execute, EngineErrors) {
  EXPECT_EQ(execute("SELECT * FROM nope"), error_reply(1, "no such table: nope"));
  EXPECT_EQ(execute("SELEC 1"), error_reply(1, "near \"SELEC\": syntax error"));
  ASSERT_EQ(result_of(execute("CREATE TABLE u(x UNIQUE)")).rows, 0);
  ASSERT_EQ(result_of(execute("INSERT INTO u VALUES (1)")).rows, 0);
  EXPECT_EQ(execute("INSERT INTO u VALUES (1)"), error_reply(19, "UNIQUE constraint failed: u.x"));
}

// The first row is already encoded when the second row fails, yet the reply holds only the error
// frame. The next request still works, so the failed statement leaves nothing behind.
TEST_F(Execute, ErrorAfterRowsSendsOnlyTheError) {
  // The second row overflows: the first row is already in the reply by then.
  EXPECT_EQ(execute("SELECT CASE x WHEN 2 THEN abs(-9223372036854775807 - 1) ELSE x END "
                    "FROM (SELECT 1 AS x UNION ALL SELECT 2)"),
            error_reply(1, "integer overflow"));
  EXPECT_EQ(result_of(execute("SELECT 1")).values, strings{"1"});
}

// `count` is the count byte sent after the SQL, and `entries` are the encoded entries that follow
// it.
struct parameter_case {
  const char *what;
  const char *sql;
  uint8_t count;
  bytes entries;
  strings values;
};

// As the cases show, 'I' values are parsed like atoi: leading whitespace is skipped, an optional
// sign is read, and parsing stops at the first non-digit, so "42abc" gives 42, while "" and "abc"
// give 0. The result must fit in an int32. An unknown type still consumes its value and leaves its
// index NULL. Parameters with no entry stay NULL, and bytes after the last entry are ignored.
TEST_F(Execute, ParameterTypes) {
  const parameter_case cases[] = {
      {"integers read as atoi reads them",
       "SELECT quote(?1), quote(?2), quote(?3), quote(?4), quote(?5)",
       5,
       entries({entry('I', "42abc"), entry('I', " -7"), entry('I', ""), entry('I', "+5"), entry('I', "abc")}),
       {"42", "-7", "0", "5", "0"}},
      {"integer text ends at a zero byte",
       "SELECT ?1, ?2",
       2,
       entries({entry('I', std::string_view("12\0 34", 6)), entry('I', "\t\n\v\f\r 9")}),
       {"12", "9"}},
      {"integer limits",
       "SELECT ?1, ?2",
       2,
       entries({entry('I', "2147483647"), entry('I', "-2147483648")}),
       {"2147483647", "-2147483648"}},
      {"text and blob, empty ones not NULL",
       "SELECT quote(?1), quote(?2), quote(?3), quote(?4)",
       4,
       entries({entry('T', "hi"), entry('T', ""), entry('B', std::string_view("\x01\x00", 2)), entry('B', "")}),
       {"'hi'", "''", "X'0100'", "X''"}},
      {"N skips its value",
       "SELECT quote(?1), quote(?2)",
       2,
       entries({entry('N', "ignored"), entry('T', "b")}),
       {"NULL", "'b'"}},
      {"unknown type leaves NULL, the next binds at its own index",
       "SELECT quote(?1), quote(?2), quote(?3)",
       3,
       entries({entry('T', "a"), entry('X', "zz"), entry('I', "3")}),
       {"'a'", "NULL", "3"}},
      {"negative count reads as empty",
       "SELECT quote(?1), quote(?2)",
       2,
       entries({request().byte('T').int32(-5).payload, entry('T', "next")}),
       {"''", "'next'"}},
      {"fewer entries than parameters", "SELECT quote(?1), quote(?2)", 1, entry('T', "only"), {"'only'", "NULL"}},
      {"bytes after the last entry are ignored", "SELECT ?1", 1, entries({entry('T', "x"), as_bytes("junk")}), {"x"}},
      {"a text is taken without a UTF-8 test", "SELECT length(CAST(?1 AS BLOB))", 1, entry('T', "\xFF\xFE"), {"2"}},
  };
  for (const parameter_case &c : cases) {
    SCOPED_TRACE(c.what);
    result r = result_of(execute(c.sql, c.count, c.entries));
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.values, c.values);
  }
}

// 199 skipped 'X' entries put "last" at index 200. The count byte 200 would be negative if it were
// read as signed, yet all 200 entries are read.
TEST_F(Execute, CountByteIsUnsigned) {
  bytes all;
  for (int i = 0; i < 199; i++) {
    bytes skipped = entry('X', "");
    all.insert(all.end(), skipped.begin(), skipped.end());
  }
  bytes last = entry('T', "last");
  all.insert(all.end(), last.begin(), last.end());
  EXPECT_EQ(result_of(execute("SELECT ?200, quote(?1)", 200, all)).values, strings({"last", "NULL"}));
}

TEST_F(Execute, PayloadEndingAfterTheSqlHasNoParameters) {
  // A payload that ends right after the SQL, and one with a zero count byte, both mean that no
  // parameters are bound.
  for (const bytes &tail : {bytes{}, bytes{0}}) {
    request r;
    r.byte('E').string("SELECT quote(?1)");
    r.payload.insert(r.payload.end(), tail.begin(), tail.end());
    EXPECT_EQ(result_of(exchange(r)).values, strings{"NULL"});
  }
}

// Code 25 comes from binding past the statement's parameters. Code 20 covers integers outside the
// int32 range, and code 21 covers entries cut short or longer than the payload. After each refusal
// `p->stmt` is null, so no prepared statement outlives a failed request.
TEST_F(Execute, RefusedParameters) {
  const struct {
    const char *what;
    uint8_t count;
    bytes entries;
    bytes reply;
  } cases[] = {
      {"more entries than parameters", 2, entries({entry('T', "a"), entry('T', "b")}),
       error_reply(25, "column index out of range")},
      {"integer above the range", 1, entry('I', "2147483648"), error_reply(20, "integer parameter out of range")},
      {"integer below the range", 1, entry('I', "-2147483649"), error_reply(20, "integer parameter out of range")},
      {"integer far above the range", 1, entry('I', "99999999999999999999999"),
       error_reply(20, "integer parameter out of range")},
      {"announced entry missing", 1, {}, error_reply(21, "malformed request")},
      {"type byte without its count", 1, bytes{'T'}, error_reply(21, "malformed request")},
      {"value count cut short", 1, bytes{'T', 1, 0}, error_reply(21, "malformed request")},
      {"value longer than the payload", 1, request().byte('T').int32(10).raw("abc").payload,
       error_reply(21, "malformed request")},
      {"second entry cut short", 2, entries({entry('T', "a"), bytes{'T'}}), error_reply(21, "malformed request")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(execute("SELECT ?1", c.count, c.entries), c.reply);
    EXPECT_EQ(p->stmt, nullptr);
  }
}

TEST_F(Execute, SqlTextPastThePayload) {
  // The SQL count of 100 runs past the remaining 8 bytes. Two bytes are too few to hold the 4-byte
  // count at all.
  EXPECT_EQ(exchange(request().byte('E').int32(100).raw("SELECT 1")), error_reply(21, "malformed request"));
  EXPECT_EQ(exchange(request().byte('E').raw("\x01\x00")), error_reply(21, "malformed request"));
}

// Text that prepares no statement still gets a 'T' reply. It carries the row id and change count
// left by the earlier insert.
TEST_F(Execute, TextWithoutAStatementGivesAnEmptyResult) {
  ASSERT_EQ(result_of(execute("CREATE TABLE t(x)")).rows, 0);
  ASSERT_EQ(result_of(execute("INSERT INTO t VALUES (1)")).rows, 0);
  for (const char *sql : {"", "   ", "-- only a comment", ";"}) {
    SCOPED_TRACE(sql);
    // 'T', row id 1 and change count 1 from the insert, no rows, no columns.
    // clang-format off
    const bytes expected = {
        0x11, 0x00, 0x00, 0x00,
        'T',
        0x01, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
    };
    // clang-format on
    EXPECT_EQ(execute(sql), expected);
  }
}

// 2 × 40,000,000 bytes is more than the 64 MiB cap (67,108,864). After the refusal, the output
// buffer is back at one block and the statement is cleared. 67,108,000 bytes plus the 21 bytes of
// reply fields and the 4-byte header stay under the cap.
TEST_F(Execute, ResultTooLargeForOneFrame) {
  // Two rows of 40 MB each pass the 64 MiB cap at the second row.
  request r;
  r.byte('E').string("SELECT zeroblob(40000000) FROM (SELECT 1 UNION ALL SELECT 2)").byte(0).byte(0);
  bytes frame = framed(r.payload);
  ASSERT_EQ(protocol_feed(p, frame.data(), static_cast<int32_t>(frame.size())), 0);
  protocol_process(p);
  EXPECT_EQ(p->output->capacity, buffer_block_size);
  EXPECT_EQ(take_reply(p), error_reply(18, "result too large"));
  EXPECT_EQ(p->stmt, nullptr);

  // A result just under the cap still goes out whole.
  result fits = result_of(execute("SELECT zeroblob(67108000)"));
  EXPECT_EQ(fits.rows, 1);
  ASSERT_EQ(fits.values.size(), 1u);
  EXPECT_EQ(fits.values[0].size(), 67108000u);
}

// A transaction stays open across requests on the same connection, so the ROLLBACK undoes the
// earlier insert.
TEST_F(Execute, TransactionSpansRequests) {
  ASSERT_EQ(result_of(execute("CREATE TABLE t(x)")).rows, 0);
  ASSERT_EQ(result_of(execute("BEGIN")).rows, 0);
  ASSERT_EQ(result_of(execute("INSERT INTO t VALUES (1)")).rows, 0);
  ASSERT_EQ(result_of(execute("ROLLBACK")).rows, 0);
  EXPECT_EQ(result_of(execute("SELECT count(*) FROM t")).values, strings{"0"});
}

// A second protocol opens with 'O' and answers its own challenge, then takes the write lock with
// BEGIN IMMEDIATE. The test runs on one thread, so the lock cannot be released while the first
// client's insert waits. The insert fails with code 5, and after COMMIT the same insert succeeds.
TEST_F(Execute, WriteLockHeldByAnotherClient) {
  ASSERT_EQ(result_of(execute("CREATE TABLE t(x)")).rows, 0);
  protocol *other = new_greeted_protocol();
  ASSERT_EQ(exchange(other, request()
                                .byte('O')
                                .string("test")
                                .string("admin")
                                .string(challenge_answer("secret", other->challenge))
                                .payload),
            bytes({1, 0, 0, 0, 0}));
  ASSERT_EQ(result_of(exchange(other, request().byte('E').string("BEGIN IMMEDIATE").byte(0).byte(0).payload)).rows, 0);
  // The busy time-out runs out while the other client cannot release its lock.
  EXPECT_EQ(execute("INSERT INTO t VALUES (1)"), error_reply(5, "database is locked"));
  EXPECT_EQ(result_of(exchange(other, request().byte('E').string("COMMIT").byte(0).byte(0).payload)).rows, 0);
  EXPECT_EQ(result_of(execute("INSERT INTO t VALUES (1)")).changes, 1);
  protocol_free(other);
}

// Copies at most `length` bytes, stops at the first zero byte, and adds a terminating zero. A
// length of zero or below gives an empty string rather than null. The caller frees the copy with
// `free`.
TEST(CopyCountedString, CutsAtAZeroByteAndTerminates) {
  const struct {
    std::string_view bytes;
    int32_t length;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcdef", 2, "ab"}, {std::string_view("a\0c", 3), 3, "a"}, {"x", 0, ""}, {"x", -4, ""}};
  for (const auto &c : cases) {
    char *copy = copy_counted_string(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.length);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), c.expected);
    std::free(copy);
  }
}

}  // namespace
