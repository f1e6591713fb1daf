// Pins how the engine is compiled into the server: the version and the exact
// feature set a client may rely on, and the features that must stay out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

struct memory_database {
  sqlite3 *db = nullptr;
  memory_database() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~memory_database() { sqlite3_close(db); }

  // Runs the SQL and returns the result code; rows' first columns go to `values`.
  int run(const char *sql, std::vector<std::string> *values = nullptr) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char *text = sqlite3_column_text(stmt, 0);
      if (values) values->push_back(text ? reinterpret_cast<const char *>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  std::string first(const char *sql) {
    std::vector<std::string> values;
    EXPECT_EQ(run(sql, &values), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    return values.empty() ? "" : values[0];
  }
};

TEST(SqliteBuild, VersionIs3_40_1) {
  EXPECT_STREQ(sqlite3_libversion(), "3.40.1");
  EXPECT_EQ(sqlite3_libversion_number(), 3040001);
}

TEST(SqliteBuild, SleepsInMilliseconds) {
  // The busy time-out retries after short sleeps; a build that can only sleep
  // in whole seconds rounds this up to 1000.
  EXPECT_EQ(sqlite3_sleep(1), 1);
}

TEST(SqliteBuild, EnabledFeaturesWork) {
  memory_database m;
  const char *statements[] = {
      "CREATE VIRTUAL TABLE f4 USING fts4(body)",
      "CREATE VIRTUAL TABLE f5 USING fts5(body)",
      "CREATE VIRTUAL TABLE rt USING rtree(id, minx, maxx)",
      "CREATE VIRTUAL TABLE geo USING geopoly(name)",
      "INSERT INTO f5(body) VALUES ('hello world')",
  };
  for (const char *sql : statements) EXPECT_EQ(m.run(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(m.db);
  EXPECT_EQ(m.first("SELECT count(*) FROM f5 WHERE f5 MATCH 'hello'"), "1");
  EXPECT_EQ(m.first("SELECT round(sin(0.5), 6)"), "0.479426");
  EXPECT_EQ(m.first("SELECT json('{\"a\": 1}')"), "{\"a\":1}");
  EXPECT_EQ(m.first("SELECT geopoly_area(geopoly_json('[[0,0],[1,0],[1,1],[0,0]]'))"), "0.5");
}

TEST(SqliteBuild, ExcludedFeaturesAndStockDefaults) {
  memory_database m;
  EXPECT_NE(m.run("SELECT load_extension('x')"), SQLITE_OK);
  EXPECT_NE(std::string(sqlite3_errmsg(m.db)).find("no such function"), std::string::npos);
  EXPECT_EQ(m.first("PRAGMA recursive_triggers"), "0");
  EXPECT_EQ(m.first("PRAGMA foreign_keys"), "0");
  EXPECT_EQ(m.first("PRAGMA auto_vacuum"), "0");

  std::vector<std::string> options;
  ASSERT_EQ(m.run("PRAGMA compile_options", &options), SQLITE_OK);
  auto has = [&](const std::string &option) {
    for (const auto &o : options)
      if (o == option) return true;
    return false;
  };
  EXPECT_TRUE(has("THREADSAFE=0"));
  EXPECT_TRUE(has("OMIT_LOAD_EXTENSION"));
  EXPECT_TRUE(has("ENABLE_GEOPOLY"));
  for (const auto &o : options) EXPECT_EQ(o.find("FTS3_TOKENIZER"), std::string::npos) << o;
}

}  // namespace
