// The settings file on POSIX: what a lookup finds in it, and strerror's texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "diag/log.h"
#include "platform/settings.h"

namespace {

// A settings file of the test's own, named by VELMORA_CONFIG while it lives.
struct settings_file {
  std::filesystem::path path;
  explicit settings_file(const std::string &text) {
    // The random seed and the test's name make the file distinct for each test and each run.
    path = std::filesystem::temp_directory_path() /
           ("velmora-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write(text);
    // The last argument 1 overwrites any value already set, so this file wins over the
    // environment.
    setenv(settings_file_variable, path.c_str(), 1);
  }
  // The temporary stream truncates the file and flushes when the statement ends, so the next
  // settings_read sees only the new text.
  void write(const std::string &text) { std::ofstream(path) << text; }
  // Unsetting the variable lets later tests run without any settings file.
  ~settings_file() {
    std::filesystem::remove(path);
    unsetenv(settings_file_variable);
  }
};

TEST(Settings, LookupRules) {
  settings_file file(
      "# comment line\n"
      "  datadir =  /srv/velmora  \n"
      "this line is malformed\n"
      "AdminPassword = p#ss=word\n"
      "Port=4100\n"
      "PORT = 4200\n"
      "   \n"
      "LogLevel =\n");
  struct row {
    const char *name;
    const char *value;  // null: not set
  } rows[] = {
      {setting_data_dir, "/srv/velmora"},        // names compare case-insensitively, blanks trimmed
      {setting_admin_password, "p#ss=word"},    // only whole lines are comments
      {setting_port, "4200"},                    // the last line for a name wins
      {setting_log_level, ""},                   // present but empty
      {"Missing", nullptr},
  };
  // A null expected value means the lookup must report not set, and a non-null one means the exact
  // trimmed text.
  for (const row &r : rows) {
    std::optional<std::string> value = settings_read(r.name);
    if (r.value == nullptr) {
      EXPECT_FALSE(value) << r.name;
    } else {
      ASSERT_TRUE(value) << r.name;
      EXPECT_EQ(*value, r.value) << r.name;
    }
  }
}

TEST(Settings, ReReadOnEveryLookupAndOverlongValuesAreNotSet) {
  settings_file file("DataDir = /a\n");
  EXPECT_EQ(settings_read(setting_data_dir).value_or("?"), "/a");
  file.write("DataDir = /b\n");
  EXPECT_EQ(settings_read(setting_data_dir).value_or("?"), "/b");
  // A value of exactly setting_max_length characters is returned whole; one character more makes
  // the setting count as not set rather than cut short.
  file.write("DataDir = " + std::string(setting_max_length, 'd') + "\n");
  EXPECT_EQ(settings_read(setting_data_dir).value_or("?").size(), setting_max_length);
  file.write("DataDir = " + std::string(setting_max_length + 1, 'd') + "\n");
  EXPECT_FALSE(settings_read(setting_data_dir));
}

TEST(Settings, MissingFileMeansNotSet) {
  // No settings_file owns this variable, so it is unset by hand; EXPECT does not abort the test,
  // so the unset still runs.
  setenv(settings_file_variable, "/nonexistent/velmora.conf", 1);
  EXPECT_FALSE(settings_read(setting_data_dir));
  EXPECT_EQ(settings_port(), default_port);
  unsetenv(settings_file_variable);
}

TEST(Log, FormatSystemErrorGivesTheSystemText) {
  // The text must equal strerror's text and fit on one line, so it can be placed inside a log
  // line.
  std::string text = format_system_error(ECONNREFUSED);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, std::string(strerror(ECONNREFUSED)));
}

}  // namespace
