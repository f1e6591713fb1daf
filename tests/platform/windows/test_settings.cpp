// Test settings on Windows: the server's registry key, emptied and refilled with
// text values. Meant for the project's Wine prefix.
#include "test_settings.h"

#include <windows.h>

#include <sstream>

#include "platform/settings.h"

namespace {

// Strips spaces, tabs and carriage returns from both ends, so a line read from Windows-style text
// such as "  Port = 4100\r" yields "Port = 4100"; an all-blank line gives the empty string.
std::string trim(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The settings live in the registry key, not in a file, so the path is ignored.
void test_settings_use(const std::filesystem::path &) {}

void test_settings_write(const std::string &text) {
  // The whole key is deleted first so that no value from an earlier test survives; the result is
  // ignored, since the key may not exist yet.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, settings_registry_key);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, settings_registry_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    // A line with '=' always trims to something non-empty, so indexing [0] is in range; lines
    // without '=' and whole-line comments are skipped.
    if (equals == std::string::npos || trim(line)[0] == '#') continue;
    std::string name = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    // The size counts the terminating NUL, as REG_SZ data carries it.
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  }
  RegCloseKey(key);
}
