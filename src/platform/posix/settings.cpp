// Settings on POSIX: the file named by VELMORA_CONFIG, one `Name = value` per
// line, `#` starting a comment line. Names compare case-insensitively, like
// registry value names; the last line for a name wins.
#include "platform/settings.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string trim(const std::string &text) {
  const char *blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> settings_read(const char *name) {
  const char *path = std::getenv(settings_file_variable);
  if (path == nullptr || *path == '\0') path = settings_file_default;
  std::ifstream file(path);
  if (!file) return std::nullopt;

  std::optional<std::string> found;
  std::string line;
  while (std::getline(file, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;  // malformed: ignored, the next lines still count
    std::string key = trim(text.substr(0, equals));
    if (key.empty() || strcasecmp(key.c_str(), name) != 0) continue;
    found = trim(text.substr(equals + 1));
  }
  if (found && found->size() > setting_max_length) return std::nullopt;
  return found;
}
