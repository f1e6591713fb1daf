// Settings on Windows: values under HKEY_LOCAL_MACHINE\Software\Dastrel\Velmora
// Server. Each lookup opens the key again, so a change applies at once.
#include "platform/settings.h"

#include <windows.h>

#include <cstring>

std::optional<std::string> settings_read(const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, settings_registry_key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;

  // Room for the limit plus two bytes, zero-filled: the text ends at its first
  // zero byte whatever the value's type, and a value that did not arrive leaves
  // the area empty.
  char area[setting_max_length + 2];
  std::memset(area, 0, sizeof area);
  DWORD type = REG_NONE;
  DWORD size = setting_max_length;
  LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(area), &size);
  RegCloseKey(key);

  // A longer value leaves the area's content undefined: it counts as not set
  // rather than as some part of it.
  if (result == ERROR_MORE_DATA) return std::nullopt;
  if (result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, area, sizeof number);
    return std::to_string(number);
  }
  if (area[0] == '\0') return std::nullopt;
  return std::string(area);
}
