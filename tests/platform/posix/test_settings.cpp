// Test settings on POSIX: one settings file, named through VELMORA_CONFIG.
#include "test_settings.h"

#include <cstdlib>
#include <fstream>

#include "platform/settings.h"

namespace {

std::filesystem::path settings_file;

}  // namespace

void test_settings_use(const std::filesystem::path &root) {
  settings_file = root / "velmora.conf";
  setenv(settings_file_variable, settings_file.c_str(), 1);
}

void test_settings_write(const std::string &text) { std::ofstream(settings_file) << text; }
