// SQL may not reach files outside the data directory: ATTACH and VACUUM INTO are
// admitted only for database files directly inside it, and the pragmas that move
// files may not be set.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "database_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with main.db open on the connection, a subdirectory inside the data directory
// and a directory named outside beside it. Those give targets on both sides of the boundary that
// already exist, so a refusal comes from the location and not from a missing parent directory.
class Guard : public database_fixture {
 protected:
  void SetUp() override {
    database_fixture::SetUp();
    // ASSERT stops the test here, so no statement runs on a connection that never opened.
    ASSERT_EQ(open("main"), 0);
    // The sub directory makes '{data}/sub/../inside.db' resolve back into the data directory. It
    // also means '{data}/sub/deeper.db' is refused only for its depth.
    fs::create_directories(data_dir / "sub");
    fs::create_directories(root / "outside");
  }

  // The SQL with {data} and {root} replaced by the directories.
  std::string sql_for(std::string text) const {
    // Every occurrence of each key is replaced. For example, "ATTACH '{data}/x.db'" becomes the
    // data directory's full path followed by "/x.db".
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{data}", data_dir.string()}, {"{root}", root.string()}}) {
      // The search restarts from the front after each replacement. The loop ends once no copy of
      // the key is left.
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }

  // Paths are taken relative to root, so the expected set does not depend on the random directory
  // name chosen in SetUp.
  std::set<std::string> entries_below(const fs::path &directory) const {
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(directory))
      names.insert(fs::relative(e.path(), root).string());
    return names;
  }
};

// A refused statement must produce exactly this error frame, byte for byte, with code 23.
const bytes not_authorized = error_reply(23, "not authorized");

TEST_F(Guard, AttachTargets) {
  const struct {
    const char *sql;
    bool admitted;
  } cases[] = {
      {"ATTACH ':memory:' AS a", true},
      {"ATTACH '' AS a", true},
      {"ATTACH '{data}/other.db' AS a", true},
      {"ATTACH '{data}/main.db' AS a", true},
      {"ATTACH '{data}/sub/../inside.db' AS a", true},
      {"ATTACH DATABASE '{data}//spaced name.db' AS a", true},
      {"ATTACH '{root}/outside/x.db' AS a", false},
      {"ATTACH '{data}/../escape.db' AS a", false},
      {"ATTACH '{data}/sub/deeper.db' AS a", false},
      {"ATTACH '{data}/admin.dat' AS a", false},
      {"ATTACH '{data}/noextension' AS a", false},
      {"ATTACH '{data}/.db' AS a", false},
      {"ATTACH '{data}/...db' AS a", false},
      {"ATTACH '{data}/missing/x.db' AS a", false},
      {"ATTACH 'relative.db' AS a", false},
      {"ATTACH '/tmp/velmora-guard-test.db' AS a", false},
      {"ATTACH 'file:{data}/uri.db' AS a", false},
      {"ATTACH '{data}/' || 'built.db' AS a", false},
      {"ATTACH ?1 AS a", false},
      {"ATTACH NULL AS a", false},
  };
  // All cases run in order on the one connection opened in SetUp.
  for (const auto &c : cases) {
    std::string sql = sql_for(c.sql);
    SCOPED_TRACE(sql);
    bytes reply = execute(sql);
    if (c.admitted) {
      // An admitted ATTACH returns a result with zero rows. DETACH then frees the alias a so the
      // next case can reuse it.
      EXPECT_EQ(result_of(reply).rows, 0);
      EXPECT_EQ(result_of(execute("DETACH a")).rows, 0);
    } else {
      EXPECT_EQ(reply, not_authorized);
    }
  }
  // Admitted files were made where the client named them, refused ones nowhere.
  EXPECT_EQ(entries_below(root),
            (std::set<std::string>{"velmora.conf", "outside", "data", "data/sub", "data/admin.dat", "data/main.db",
                                   "data/other.db", "data/inside.db", "data/spaced name.db"}));
  // relative.db would resolve against the process's working directory, so it is checked there and
  // not under root.
  EXPECT_FALSE(fs::exists("relative.db"));
  EXPECT_FALSE(fs::exists("/tmp/velmora-guard-test.db"));
}

// An admitted attachment is fully usable: a table created in it makes the file on disk.
TEST_F(Guard, AttachedInsideIsUsable) {
  ASSERT_EQ(result_of(execute(sql_for("ATTACH '{data}/other.db' AS other"))).rows, 0);
  ASSERT_EQ(result_of(execute("CREATE TABLE other.t(x)")).rows, 0);
  EXPECT_TRUE(fs::exists(data_dir / "other.db"));
}

// Three links are made: link.db points at a file outside that does not exist yet, dirlink points
// at the outside directory, and back.db outside points at main.db inside. The check therefore has
// to go by the resolved target, not by the spelled path.
TEST_F(Guard, SymbolicLinksAreFollowed) {
  fs::create_symlink(root / "outside" / "target.db", data_dir / "link.db");
  fs::create_symlink(root / "outside", data_dir / "dirlink");
  fs::create_symlink(data_dir / "main.db", root / "outside" / "back.db");
  EXPECT_EQ(execute(sql_for("ATTACH '{data}/link.db' AS a")), not_authorized);
  EXPECT_EQ(execute(sql_for("ATTACH '{data}/dirlink/x.db' AS a")), not_authorized);
  // A refused ATTACH through a link creates nothing at the link's target.
  EXPECT_FALSE(fs::exists(root / "outside" / "target.db"));
  EXPECT_FALSE(fs::exists(root / "outside" / "x.db"));
  // A link from outside to a database inside leads to that database.
  EXPECT_EQ(result_of(execute(sql_for("ATTACH '{root}/outside/back.db' AS a"))).rows, 0);
}

// VACUUM INTO to a path inside the data directory is admitted and writes the copy there. A plain
// VACUUM with no target still runs.
TEST_F(Guard, VacuumInto) {
  // Refused when the statement runs its inner ATTACH, hence the engine's other text.
  EXPECT_EQ(execute(sql_for("VACUUM INTO '{root}/outside/copy.db'")), error_reply(23, "authorization denied"));
  EXPECT_FALSE(fs::exists(root / "outside" / "copy.db"));
  EXPECT_EQ(result_of(execute(sql_for("VACUUM INTO '{data}/copy.db'"))).rows, 0);
  EXPECT_TRUE(fs::exists(data_dir / "copy.db"));
  EXPECT_EQ(result_of(execute("VACUUM")).rows, 0);
}

TEST_F(Guard, DirectoryPragmas) {
  EXPECT_EQ(execute(sql_for("PRAGMA temp_store_directory = '{root}/outside'")), not_authorized);
  EXPECT_EQ(execute(sql_for("PRAGMA TEMP_STORE_DIRECTORY('{root}/outside')")), not_authorized);
  EXPECT_EQ(execute("PRAGMA main.temp_store_directory = ''"), not_authorized);
  EXPECT_EQ(execute(sql_for("PRAGMA data_store_directory = '{root}/outside'")), not_authorized);
  // Reading them, and every other pragma, is left alone.
  EXPECT_GE(result_of(execute("PRAGMA temp_store_directory")).rows, 0);
  EXPECT_EQ(result_of(execute("PRAGMA journal_mode = WAL")).values, std::vector<std::string>{"wal"});
}

}  // namespace
