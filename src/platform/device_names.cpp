// The DOS device names that Windows resolves in every folder. Kept portable so
// that the rule is tested on every platform, not only where it applies.
#include <cstring>

#include "platform/files.h"

namespace {

bool same_letters(const uint8_t *a, const char *b, int32_t length) {
  for (int32_t i = 0; i < length; i++) {
    uint8_t c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(b[i])) return false;
  }
  return true;
}

// A port digit: 0 to 9, or a superscript 1, 2 or 3 as one byte of the ANSI code
// page (B9, B2, B3) or as its two UTF-8 bytes (C2 B9, C2 B2, C2 B3).
bool port_digit(const uint8_t *text, int32_t length) {
  auto superscript = [](uint8_t c) { return c == 0xB9 || c == 0xB2 || c == 0xB3; };
  if (length == 1) return (text[0] >= '0' && text[0] <= '9') || superscript(text[0]);
  return length == 2 && text[0] == 0xC2 && superscript(text[1]);
}

}  // namespace

int windows_device_name(const uint8_t *name, int32_t length) {
  int32_t stem = 0;
  while (stem < length && name[stem] != '.') stem++;
  while (stem > 0 && name[stem - 1] == ' ') stem--;

  for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    int32_t n = static_cast<int32_t>(std::strlen(device));
    if (stem == n && same_letters(name, device, n)) return 1;
  }
  for (const char *device : {"COM", "LPT"}) {
    if (stem >= 4 && same_letters(name, device, 3) && port_digit(name + 3, stem - 3)) return 1;
  }
  return 0;
}
