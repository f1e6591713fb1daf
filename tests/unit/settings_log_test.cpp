// Settings as the server reads them on any platform, and the log sink: what
// reaches standard error at which level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diag/log.h"
#include "platform/settings.h"
#include "test_settings.h"

namespace {

// Settings of the test's own, under a fresh folder.
struct settings_scope {
  // Gives each test its own settings folder, named from the random seed and the test name and
  // handed to test_settings_use. Settings are written with test_settings_write and then read with
  // settings_port, or applied with log_configure before standard error is captured. The destructor
  // writes empty settings before deleting the folder.
  std::filesystem::path root;
  settings_scope() {
    root = std::filesystem::temp_directory_path() /
           ("velmora-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root);
    test_settings_use(root);
  }
  ~settings_scope() {
    test_settings_write("");
    std::filesystem::remove_all(root);
  }
};

TEST(Settings, PortValues) {
  settings_scope scope;
  struct row {
    const char *text;
    int port;
  } rows[] = {{"", default_port}, {"Port = 5000\n", 5000}, {"Port = 0\n", -1},
              {"Port = 65536\n", -1}, {"Port = 12ab\n", -1}, {"Port = 65535\n", 65535}};
  // Zero, 65536 and trailing letters give -1, and empty settings give default_port.
  for (const row &r : rows) {
    test_settings_write(r.text);
    EXPECT_EQ(settings_port(), r.port) << r.text;
  }
}

// Captures what the sink writes at the given LogLevel.
std::string logged(const std::string &level, void (*raise)()) {
  settings_scope scope;
  test_settings_write("LogLevel = " + level + "\n");
  // log_configure rereads LogLevel, and is run again after emptying the settings so that later
  // tests log at the default level.
  log_configure();
  ::testing::internal::CaptureStderr();
  raise();
  std::string text = ::testing::internal::GetCapturedStderr();
  test_settings_write("");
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
  // "bogus" expects the same output as notice: an unknown level filters like notice.
  for (const row &r : rows) {
    std::string text = logged(r.level, raise_all);
    std::string shown;
    for (const char *mark : {"error: e-0", "system: s-1", "notice: n-2", "debug: d-3"}) {
      // Keeps the first letter after the space, so "error: e-0" adds 'e'.
      if (text.find(mark) != std::string::npos) shown += std::string(mark).substr(std::string(mark).find(' ') + 1, 1);
    }
    EXPECT_EQ(shown, r.shown) << r.level << ": " << text;
  }
}

TEST(Log, SystemErrorTextIsNeverAFormatAndIsCut) {
  // The percent signs must come out literally, which shows the text is never used as a format.
  std::string text = logged("debug", [] { log_system_error("bind()", "100% %s %n"); });
  EXPECT_NE(text.find(" system: bind(): 100% %s %n\n"), std::string::npos) << text;

  text = logged("debug", [] { log_system_error(std::string(600, 'c').c_str(), std::string(600, 'm').c_str()); });
  size_t start = text.find("system: ") + 8;
  // 600 plus 600 characters is too long, so the line after "system: " is cut to 1023 characters
  // before the newline.
  EXPECT_EQ(text.size() - start - 1, 1023u) << "the line is cut to 1023 characters";
}

}  // namespace
