// Error texts on POSIX: strerror's.
#include "platform/error_text.h"

#include <cstring>
#include <type_traits>

void platform_error_text(uint32_t code, char *area, size_t size) {
  if (size == 0) return;
  // The XSI strerror_r fills the area; the GNU one may return a static text instead.
  auto result = strerror_r(static_cast<int>(code), area, size);
  if constexpr (std::is_same_v<decltype(result), char *>) {
    if (result != area) {
      std::strncpy(area, result, size - 1);
      area[size - 1] = '\0';
    }
  }
}
