// The data directory and the database names that may become files inside it.
#include <cstring>
#include <optional>
#include <string>

#include "database/database.h"
#include "platform/files.h"
#include "platform/settings.h"

namespace {

// The longest value taken, then the separator and the terminating zero.
char data_dir_area[setting_max_length + 2];

}  // namespace

const char *get_data_dir() {
  std::memset(data_dir_area, 0, sizeof data_dir_area);
  std::optional<std::string> value = settings_read(setting_data_dir);
  if (!value) return nullptr;
  // The text ends at its first zero byte, as a registry string does.
  size_t length = value->find('\0');
  if (length == std::string::npos) length = value->size();
  // Too long counts as not set: a cut path would name another directory.
  if (length == 0 || length > setting_max_length) return nullptr;
  std::memcpy(data_dir_area, value->data(), length);
  data_dir_area[length] = path_separator;
  return data_dir_area;
}

int check_database_name(const uint8_t *name, int32_t length) {
  if (length <= 0) return -1;
  if (length == 2 && name[0] == '.' && name[1] == '.') return -1;
  for (int32_t i = 0; i < length; i++) {
    uint8_t c = name[i];
    // Both separators on every platform, the drive colon, and the end of a C string.
    if (c == '\\' || c == '/' || c == ':' || c == '\0') return -1;
  }
  // A name that the system would take for a device (Windows' NUL, COM1, ...)
  // must not reach it as a database file.
  if (path_name_is_device(name, length)) return -1;
  return 0;
}
