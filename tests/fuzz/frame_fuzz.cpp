// Fuzz target: the payload reads over arbitrary payloads. Every read must stay
// inside the declared payload, agree with the bytes there, and write nothing
// when it fails; walks like the commands' (open strings, execute entries) too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "protocol/buffer.h"
#include "protocol/wire.h"

namespace {

void require_at(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "frame fuzz: check at line %d failed\n", line);
    std::abort();
  }
}
#define require(condition) require_at(condition, __LINE__)

// Checks one string read at `offset` against the payload of `declared` bytes.
// Returns the offset of the next field, or -1 when the read failed.
int64_t check_string(const buffer *b, int32_t offset, int32_t declared) {
  counted_string s{reinterpret_cast<const uint8_t *>("untouched"), -7};
  int r = frame_get_string(b, offset, &s);
  const uint8_t *payload = b->data + wire::header_size;
  bool count_inside = offset >= 0 && static_cast<int64_t>(offset) + 4 <= declared;
  if (!count_inside) {
    require(r == -1);
  }
  if (r != 0) {
    require(s.length == -7);
    return -1;
  }
  require(count_inside);
  int32_t count = wire::get_int32(payload + offset);
  require(s.bytes != nullptr && s.length >= 0);
  if (count <= 0) {
    require(s.length == 0);
  } else {
    require(s.length == count);
    require(s.bytes == payload + offset + 4);
    require(static_cast<int64_t>(offset) + 4 + count <= declared);
    // Touch both ends: ASan reports a byte that lies outside the block.
    volatile uint8_t ends = static_cast<uint8_t>(s.bytes[0] ^ s.bytes[s.length - 1]);
    (void)ends;
  }
  return static_cast<int64_t>(offset) + 4 + s.length;
}

void check_byte(const buffer *b, int32_t offset, int32_t declared) {
  uint8_t out = 0xA5;
  int r = frame_get_byte(b, offset, &out);
  bool inside = offset >= 0 && offset < declared;
  require(r == (inside ? 0 : -1));
  if (inside) {
    require(out == b->data[wire::header_size + offset]);
  } else {
    require(out == 0xA5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  buffer *b = buffer_new();
  // Mode byte: even builds the frame with frame_append (declared = held);
  // odd takes the input's own header as long as it declares no more than is
  // held, as a request assembled by the protocol does (a shorter declared
  // length or a negative one).
  uint8_t mode = data[0];
  data++;
  size--;
  if (mode % 2 == 0) {
    require(frame_append(b, data, static_cast<int32_t>(size)) == 0);
    require(frame_payload_length(b) == static_cast<int32_t>(size));
  } else {
    require(buffer_append(b, data, static_cast<int32_t>(size)) == 0);
    if (size < 4) require(frame_payload(b) == nullptr && frame_payload_length(b) == 0);
    if (size >= 4 && frame_payload_length(b) > static_cast<int32_t>(size) - 4) {
      buffer_free(b);
      return 0;
    }
  }
  int32_t declared = frame_payload_length(b);

  // Every offset around the payload, and the extremes.
  int32_t limit = declared > 0 ? declared : 0;
  for (int32_t offset = -5; offset <= limit + 5; offset++) {
    check_byte(b, offset, declared);
    check_string(b, offset, declared);
  }
  for (int32_t offset : {INT32_MIN, INT32_MIN + 1, INT32_MAX - 4, INT32_MAX - 3, INT32_MAX}) {
    check_byte(b, offset, declared);
    check_string(b, offset, declared);
  }

  // The open request's walk: three strings after the command byte.
  int64_t at = 1;
  for (int i = 0; i < 3 && at >= 0 && at <= INT32_MAX; i++) at = check_string(b, static_cast<int32_t>(at), declared);

  // The execute request's walk: SQL text, two bytes, then typed entries.
  at = check_string(b, 1, declared);
  if (at >= 0 && at + 2 <= INT32_MAX) {
    uint8_t ignored = 0, count = 0;
    frame_get_byte(b, static_cast<int32_t>(at), &ignored);
    frame_get_byte(b, static_cast<int32_t>(at + 1), &count);
    at += 2;
    for (int i = 0; i < count && at >= 0 && at < INT32_MAX; i++) {
      check_byte(b, static_cast<int32_t>(at), declared);
      at = check_string(b, static_cast<int32_t>(at + 1), declared);
    }
  }
  buffer_free(b);
  return 0;
}
