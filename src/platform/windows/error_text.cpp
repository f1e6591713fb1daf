// Error texts on Windows: FormatMessageA's, in the user's language.
#include "platform/error_text.h"

#include <windows.h>

#include <cstring>

void platform_error_text(uint32_t code, char *area, size_t size) {
  if (size == 0) return;
  std::memset(area, 0, size);
  DWORD limit = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           LANG_USER_DEFAULT, area, limit, nullptr);
  // System texts end with a carriage return and a line feed; a text of one or
  // two characters stays whole.
  if (n > 2 && n <= limit) area[n - 2] = '\0';
  area[size - 1] = '\0';
}
