// The settings file and the log sink: what a lookup finds, and what reaches
// standard error at which level.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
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
    path = std::filesystem::temp_directory_path() /
           ("velmora-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write(text);
    setenv(settings_file_variable, path.c_str(), 1);
  }
  void write(const std::string &text) { std::ofstream(path) << text; }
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
  file.write("DataDir = " + std::string(setting_max_length, 'd') + "\n");
  EXPECT_EQ(settings_read(setting_data_dir).value_or("?").size(), setting_max_length);
  file.write("DataDir = " + std::string(setting_max_length + 1, 'd') + "\n");
  EXPECT_FALSE(settings_read(setting_data_dir));
}

TEST(Settings, MissingFileMeansNotSet) {
  setenv(settings_file_variable, "/nonexistent/velmora.conf", 1);
  EXPECT_FALSE(settings_read(setting_data_dir));
  EXPECT_EQ(settings_port(), default_port);
  unsetenv(settings_file_variable);
}

TEST(Settings, PortValues) {
  settings_file file("");
  struct row {
    const char *text;
    int port;
  } rows[] = {{"", default_port}, {"Port = 5000\n", 5000}, {"Port = 0\n", -1},
              {"Port = 65536\n", -1}, {"Port = 12ab\n", -1}, {"Port = 65535\n", 65535}};
  for (const row &r : rows) {
    file.write(r.text);
    EXPECT_EQ(settings_port(), r.port) << r.text;
  }
}

// Captures what the sink writes at the given LogLevel.
std::string logged(const std::string &level, void (*raise)()) {
  settings_file file("LogLevel = " + level + "\n");
  log_configure();
  ::testing::internal::CaptureStderr();
  raise();
  std::string text = ::testing::internal::GetCapturedStderr();
  unsetenv(settings_file_variable);
  log_configure();
  return text;
}

TEST(Log, LevelsFilterMessages) {
  auto raise_all = [] {
    log_error("e-%d", 0);
    log_system("s-%d", 1);
    log_notice("n-%d", 2);
    log_debug("d-%d", 3);
  };
  struct row {
    const char *level;
    const char *shown;
  } rows[] = {{"none", ""}, {"error", "e"}, {"system", "es"}, {"notice", "esn"},
              {"debug", "esnd"}, {"bogus", "esn"}};
  for (const row &r : rows) {
    std::string text = logged(r.level, raise_all);
    std::string shown;
    for (const char *mark : {"error: e-0", "system: s-1", "notice: n-2", "debug: d-3"}) {
      if (text.find(mark) != std::string::npos) shown += std::string(mark).substr(std::string(mark).find(' ') + 1, 1);
    }
    EXPECT_EQ(shown, r.shown) << r.level << ": " << text;
  }
}

TEST(Log, SystemErrorTextIsNeverAFormatAndIsCut) {
  std::string text = logged("debug", [] { log_system_error("bind()", "100% %s %n"); });
  EXPECT_NE(text.find(" system: bind(): 100% %s %n\n"), std::string::npos) << text;

  text = logged("debug", [] { log_system_error(std::string(600, 'c').c_str(), std::string(600, 'm').c_str()); });
  size_t start = text.find("system: ") + 8;
  EXPECT_EQ(text.size() - start - 1, 1023u) << "the line is cut to 1023 characters";
}

TEST(Log, FormatSystemErrorGivesTheSystemText) {
  std::string text = format_system_error(ECONNREFUSED);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, std::string(strerror(ECONNREFUSED)));
}

}  // namespace
