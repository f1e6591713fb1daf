// Database names that Windows reads as devices, whatever the folder and the
// extension: opening one would reach the device (NUL, a serial port that blocks
// the whole server), never a database file.
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"

namespace {

TEST(DeviceNames, RefusedAsDatabaseNames) {
  const struct {
    std::string name;
    bool refused;
  } cases[] = {
      {"nul", true},       {"NUL", true},     {"Con", true},     {"prn", true},         {"aux", true},
      {"com1", true},      {"COM9", true},    {"lpt1", true},    {"lpt0", true},        {"conin$", true},
      {"CONOUT$", true},   {"nul.x", true},   {"nul ", true},    {"com\xC2\xB9", true}, {"aux.sales", true},
      {"null", false},     {"nul_", false},   {"com10", false},  {"com", false},        {"lpt", false},
      {"console", false},  {"auxiliary", false}, {"x.nul", false}, {"com\xC2\xB4", false}, {"sales", false},
  };
  for (const auto &c : cases) {
    int result = check_database_name(reinterpret_cast<const uint8_t *>(c.name.data()),
                                     static_cast<int32_t>(c.name.size()));
    EXPECT_EQ(result, c.refused ? -1 : 0) << c.name;
  }
}

}  // namespace
