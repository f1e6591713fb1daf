// Byte buffers and frames. A buffer grows by exactly the whole KiB that the next
// append needs, never by doubling, and never past the 64 MiB cap.
#include "protocol/buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/wire.h"

namespace {

// A counted_string of length 0 points here, so its bytes are never null.
const uint8_t empty_string[1] = {0};

// calloc zero-fills, so a new block starts with a zero header and a zero spare byte.
void *allocate_or_abort(size_t size) {
  void *block = std::calloc(1, size);
  if (block == nullptr) {
    std::fputs("out of memory\n", stderr);
    std::abort();
  }
  return block;
}

}  // namespace

buffer *buffer_new() {
  auto *b = static_cast<buffer *>(allocate_or_abort(sizeof(buffer)));
  b->data = static_cast<uint8_t *>(allocate_or_abort(buffer_block_size));
  b->length = 0;
  b->capacity = buffer_block_size;
  return b;
}

void buffer_free(buffer *b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

// The block is always at least 1024 bytes, so zeroing 5 bytes stays in range. The header and the
// first payload byte then read as zero.
void buffer_clear(buffer *b) {
  b->length = 0;
  std::memset(b->data, 0, 5);
}

void buffer_reset(buffer *b) {
  buffer_clear(b);
  if (b->capacity == buffer_block_size) return;
  void *smaller = std::realloc(b->data, buffer_block_size);
  if (smaller == nullptr) return;  // the larger block stays, empty and usable
  b->data = static_cast<uint8_t *>(smaller);
  b->capacity = buffer_block_size;
}

// needed counts the spare byte and is computed in 64 bits so length + n cannot overflow. Example:
// length 1000 and n 30 give needed 1031, so capacity becomes 1030 / 1024 * 1024 + 1024 = 2048.
// Length 1000 and n 23 give needed 1024, which computes to the current 1024, so there is no
// realloc.
int buffer_reserve(buffer *b, int32_t n) {
  if (n < 0) return -1;
  int64_t needed = static_cast<int64_t>(b->length) + n + 1;
  if (needed > wire::buffer_cap) return -1;
  if (needed < b->capacity) return 0;
  int64_t capacity = (needed - 1) / buffer_block_size * buffer_block_size + buffer_block_size;
  if (capacity != b->capacity) {
    void *grown = std::realloc(b->data, static_cast<size_t>(capacity));
    if (grown == nullptr) return -1;
    b->data = static_cast<uint8_t *>(grown);
    b->capacity = static_cast<int32_t>(capacity);
  }
  // Zeroes the byte right after the reserved room, so appended text is terminated.
  b->data[b->length + n] = 0;
  return 0;
}

int buffer_append(buffer *b, const void *source, int32_t n) {
  if (buffer_reserve(b, n) != 0) return -1;
  // The copy is skipped when n is 0, so source may then be null.
  if (n > 0) std::memcpy(b->data + b->length, source, static_cast<size_t>(n));
  b->length += static_cast<uint32_t>(n);
  return 0;
}

uint8_t *buffer_data(buffer *b) { return b->data; }

uint32_t buffer_length(const buffer *b) { return b->length; }

int frame_append(buffer *b, const void *source, int32_t n) {
  // Padding to the header size keeps payload bytes after the header. The header itself is written
  // once the append has succeeded.
  if (b->length < wire::header_size) b->length = wire::header_size;
  if (buffer_append(b, source, n) != 0) return -1;
  // Example: an empty buffer plus 3 bytes has length 7, so the header becomes 3.
  wire::put_int32(b->data, static_cast<int32_t>(b->length - wire::header_size));
  return 0;
}

int frame_append_int(buffer *b, int32_t value) {
  uint8_t bytes[4];
  wire::put_int32(bytes, value);
  return frame_append(b, bytes, 4);
}

// va_start runs on each pass because vsnprintf consumes its va_list. A result r below size means
// the text fit. Otherwise the area grows to exactly r + 1, or doubles when r is negative.
int frame_printf(buffer *b, const char *format, ...) {
  size_t size = 256;
  char *area = static_cast<char *>(std::malloc(size));
  if (area == nullptr) return -1;
  for (;;) {
    va_list arguments;
    va_start(arguments, format);
    int r = std::vsnprintf(area, size, format, arguments);
    va_end(arguments);
    if (r >= 0 && static_cast<size_t>(r) < size) {
      int result = frame_append(b, area, r);
      std::free(area);
      return result;
    }
    size_t new_size = r >= 0 ? static_cast<size_t>(r) + 1 : size * 2;
    // No text larger than a whole buffer could ever be appended: stop there.
    if (new_size > static_cast<size_t>(wire::buffer_cap)) {
      std::free(area);
      return -1;
    }
    char *resized = static_cast<char *>(std::realloc(area, new_size));
    if (resized == nullptr) {
      std::free(area);
      return -1;
    }
    area = resized;
    size = new_size;
  }
}

uint8_t *frame_payload(buffer *b) {
  return b->length < wire::header_size ? nullptr : b->data + wire::header_size;
}

int32_t frame_payload_length(const buffer *b) {
  return b->length < wire::header_size ? 0 : wire::get_int32(b->data);
}

int frame_get_byte(const buffer *b, int32_t offset, uint8_t *out) {
  if (offset < 0 || offset >= frame_payload_length(b)) return -1;
  *out = b->data[wire::header_size + offset];
  return 0;
}

int frame_get_string(const buffer *b, int32_t offset, counted_string *out) {
  int64_t declared = frame_payload_length(b);
  // Computed in 64 bits so offset + 4 cannot overflow; the 4-byte count must lie inside the
  // declared payload.
  if (offset < 0 || static_cast<int64_t>(offset) + 4 > declared) return -1;
  const uint8_t *count_at = b->data + wire::header_size + offset;
  int32_t count = wire::get_int32(count_at);
  // Zero and negative counts both read as the empty string.
  if (count <= 0) {
    out->bytes = empty_string;
    out->length = 0;
    return 0;
  }
  // The string's bytes must also end within the declared payload.
  if (static_cast<int64_t>(offset) + 4 + count > declared) return -1;
  out->bytes = count_at + 4;
  out->length = count;
  return 0;
}
