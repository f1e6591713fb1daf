// Windows device names: the rule that keeps a database name from opening a
// device on Windows, checked on every platform.
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "platform/files.h"

namespace {

int device(const std::string &name) {
  return windows_device_name(reinterpret_cast<const uint8_t *>(name.data()), static_cast<int32_t>(name.size()));
}

TEST(DeviceNames, WindowsDevicesWhateverTheCaseOrExtension) {
  const struct {
    std::string name;
    int is_device;
  } rows[] = {
      {"CON", 1},     {"con", 1},        {"Nul", 1},       {"PRN", 1},      {"aux", 1},
      {"COM1", 1},    {"com9", 1},       {"COM0", 1},      {"LPT1", 1},     {"lpt9", 1},
      {"CONIN$", 1},  {"conout$", 1},    {"NUL.txt", 1},   {"nul.tar.gz", 1}, {"CON  ", 1},
      {"con .x", 1},  {"COM\xb9", 1},    {"LPT\xc2\xb2", 1}, {"com\xc2\xb3.x", 1},
      {"CONSOLE", 0}, {"COM", 0},        {"COM10", 0},     {"LPT", 0},      {"COMA", 0},
      {"xCON", 0},    {"a.CON", 0},      {" CON", 0},      {"NULL", 0},     {"COM\xc2\xb4", 0},
      {"COM\xc3\xb9", 0}, {"", 0},       {".", 0},         {"sales", 0},
  };
  for (const auto &row : rows) EXPECT_EQ(device(row.name), row.is_device) << row.name;
}

// The name check refuses exactly the device names of the platform it runs on
// (Windows' on Windows, none elsewhere), and every other name stays usable.
TEST(DeviceNames, TheNameCheckAsksThePlatform) {
  for (const std::string name : {"CON", "nul", "COM1", "lpt1.x", "console"}) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(name.data());
    int32_t length = static_cast<int32_t>(name.size());
    EXPECT_EQ(check_database_name(bytes, length), path_name_is_device(bytes, length) ? -1 : 0) << name;
  }
}

}  // namespace
