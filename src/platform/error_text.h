// The operating system's text for one of its error codes.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the system's text for `code` into `area` (zero-terminated, at most
// size - 1 characters), without the line break that system texts may end with.
void platform_error_text(uint32_t code, char *area, size_t size);
