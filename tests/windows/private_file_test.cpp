// The administrator's credential file on Windows: written whole through a
// temporary name that does not stay behind, replacing an earlier file. (Its
// access list is not checked here: Wine keeps none, it maps them to file modes.)
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"

namespace {

TEST(PrivateFile, ReplacedWholeAndNothingLeftBehind) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-private-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "admin.dat").string();
  const uint8_t first[3] = {1, 2, 3}, second[2] = {9, 8};
  uint32_t error = 0;
  ASSERT_EQ(file_write_private(path.c_str(), first, sizeof first, &error), 0) << error;
  ASSERT_EQ(file_write_private(path.c_str(), second, sizeof second, &error), 0) << error;  // replaces

  {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string("\x09\x08", 2));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  std::filesystem::remove_all(dir);
}

}  // namespace
