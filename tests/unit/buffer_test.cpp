// Buffers and frames: growth in whole KiB steps, the 64 MiB cap, and the
// payload reads at their bounds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/buffer.h"
#include "protocol/wire.h"

namespace {

using buffer_ptr = std::unique_ptr<buffer, decltype(&buffer_free)>;

// The deleter is `buffer_free`, so a buffer is freed even when an ASSERT returns early from a
// test.
buffer_ptr make_buffer() { return buffer_ptr(buffer_new(), &buffer_free); }

// Copies exactly `buffer_length` bytes; the spare byte after the data is not included.
std::vector<uint8_t> bytes_of(buffer *b) {
  return std::vector<uint8_t>(buffer_data(b), buffer_data(b) + buffer_length(b));
}

// A complete frame holding the given payload.
buffer_ptr frame_of(const std::vector<uint8_t> &payload) {
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  buffer_ptr b = make_buffer();
  EXPECT_EQ(frame_append(b.get(), payload.data(), static_cast<int32_t>(payload.size())), 0);
  return b;
}

TEST(Buffer, NewBufferIsOneZeroedKiB) {
  buffer_ptr b = make_buffer();
  EXPECT_EQ(buffer_length(b.get()), 0u);
  EXPECT_EQ(b->capacity, 1024);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(b->data[i], 0) << i;
}

// Capacity is the smallest multiple of 1024 that is above the length. The trace of lengths: 1023
// stays in 1024, 1024 needs 2048, 2047 stays in 2048, 2048 needs 3072, and 5048 needs 5120. So the
// byte after the data always exists and reads zero. A negative reserve is refused.
TEST(Buffer, GrowsInWholeKiBStepsKeepingASpareByte) {
  buffer_ptr b = make_buffer();
  std::vector<uint8_t> block(3000, 0xAB);
  struct step {
    int32_t append;
    int32_t capacity_after;
  } steps[] = {{1023, 1024}, {1, 2048}, {1023, 2048}, {1, 3072}, {3000, 5120}};
  for (const step &s : steps) {
    ASSERT_EQ(buffer_append(b.get(), block.data(), s.append), 0);
    EXPECT_EQ(b->capacity, s.capacity_after) << "after appending " << s.append;
    EXPECT_LT(buffer_length(b.get()), static_cast<uint32_t>(b->capacity));
    EXPECT_EQ(b->data[buffer_length(b.get())], 0) << "spare byte";
  }
  EXPECT_EQ(buffer_reserve(b.get(), -1), -1);
}

// With the spare byte, a length of cap-1 fills the buffer to exactly `wire::buffer_cap`. One more
// byte would need a capacity past the cap, so it is refused and the length is left unchanged. A
// one-byte frame, which needs 5 bytes, is refused in the same way.
TEST(Buffer, CapAcceptsTheLastByteAndRefusesPastIt) {
  buffer_ptr b = make_buffer();
  std::vector<uint8_t> big(wire::buffer_cap - 2, 0x5A);
  ASSERT_EQ(buffer_append(b.get(), big.data(), static_cast<int32_t>(big.size())), 0);
  uint8_t one = 1;
  EXPECT_EQ(buffer_append(b.get(), &one, 1), 0);  // length becomes cap - 1
  EXPECT_EQ(b->capacity, wire::buffer_cap);
  EXPECT_EQ(buffer_append(b.get(), &one, 1), -1);
  EXPECT_EQ(buffer_length(b.get()), static_cast<uint32_t>(wire::buffer_cap - 1));
  EXPECT_EQ(b->data[wire::buffer_cap - 2], 1);
  EXPECT_EQ(frame_append(b.get(), &one, 1), -1);
  EXPECT_EQ(buffer_length(b.get()), static_cast<uint32_t>(wire::buffer_cap - 1));
}

// 5000 bytes grow the buffer to 5120. Clear keeps that block: only the first five bytes read zero
// afterwards, and byte 5 still holds 0xFF. Reset goes back to one KiB.
TEST(Buffer, ClearKeepsTheBlockResetShrinksIt) {
  buffer_ptr b = make_buffer();
  std::vector<uint8_t> block(5000, 0xFF);
  ASSERT_EQ(buffer_append(b.get(), block.data(), 5000), 0);
  buffer_clear(b.get());
  EXPECT_EQ(buffer_length(b.get()), 0u);
  EXPECT_EQ(b->capacity, 5120);
  for (int i = 0; i < 5; i++) EXPECT_EQ(b->data[i], 0);
  EXPECT_EQ(b->data[5], 0xFF);
  buffer_reset(b.get());
  EXPECT_EQ(b->capacity, 1024);
  EXPECT_EQ(buffer_length(b.get()), 0u);
}

// A frame on an empty buffer gets a zero little-endian length header. Later appends extend the
// same frame and update its header, so "abc" then "de" give one header of 5. Integers are four
// little-endian bytes each, so three of them give a payload of 12.
TEST(Frame, AppendWritesTheHeader) {
  buffer_ptr b = make_buffer();
  ASSERT_EQ(frame_append(b.get(), nullptr, 0), 0);
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{0, 0, 0, 0}));

  buffer_clear(b.get());
  ASSERT_EQ(frame_append(b.get(), "abc", 3), 0);
  ASSERT_EQ(frame_append(b.get(), "de", 2), 0);
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}));

  buffer_clear(b.get());
  ASSERT_EQ(frame_append_int(b.get(), 1), 0);
  ASSERT_EQ(frame_append_int(b.get(), -1), 0);
  ASSERT_EQ(frame_append_int(b.get(), 0x12345678), 0);
  EXPECT_EQ(bytes_of(b.get()), (std::vector<uint8_t>{12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0x78, 0x56, 0x34, 0x12}));
}

// 256 bytes of payload plus the 4-byte header give 260. The formatted text "code (Z) 42" is 11
// bytes, with no terminating zero counted.
TEST(Frame, PrintfFormatsPastTheFirstScratchArea) {
  buffer_ptr b = make_buffer();
  std::string text(256, 'x');
  ASSERT_EQ(frame_printf(b.get(), "%s", text.c_str()), 0);
  EXPECT_EQ(frame_payload_length(b.get()), 256);
  EXPECT_EQ(buffer_length(b.get()), 260u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(frame_payload(b.get())), 256), text);

  buffer_clear(b.get());
  ASSERT_EQ(frame_printf(b.get(), "code (%c) %d", 'Z', 42), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(frame_payload(b.get())), 11), "code (Z) 42");
  EXPECT_EQ(frame_payload_length(b.get()), 11);
}

// With fewer than four bytes there is no header, so the payload is null and its length is 0. Four
// bytes of 0xEE are taken as the header as they stand, which is a negative int32, without checking
// it against the bytes held.
TEST(Frame, HeaderReadsOnShortBuffers) {
  buffer_ptr b = make_buffer();
  for (int held = 0; held < 4; held++) {
    EXPECT_EQ(frame_payload(b.get()), nullptr) << held;
    EXPECT_EQ(frame_payload_length(b.get()), 0) << held;
    uint8_t byte = 0xEE;
    ASSERT_EQ(buffer_append(b.get(), &byte, 1), 0);
  }
  EXPECT_NE(frame_payload(b.get()), nullptr);
  EXPECT_EQ(frame_payload_length(b.get()), static_cast<int32_t>(0xEEEEEEEE));
}

// Offsets 0..2 are valid for a 3-byte payload. Offset 3 and negative offsets fail, and `out` is
// not written on failure.
TEST(Frame, GetByteStaysInsideThePayload) {
  buffer_ptr b = frame_of({'E', 7, 9});
  uint8_t out = 0x55;
  EXPECT_EQ(frame_get_byte(b.get(), 0, &out), 0);
  EXPECT_EQ(out, 'E');
  EXPECT_EQ(frame_get_byte(b.get(), 2, &out), 0);
  EXPECT_EQ(out, 9);
  out = 0x55;
  EXPECT_EQ(frame_get_byte(b.get(), 3, &out), -1);
  EXPECT_EQ(frame_get_byte(b.get(), -1, &out), -1);
  EXPECT_EQ(out, 0x55);
}

// Each string is a 4-byte count followed by that many bytes, and it must end within the 9-byte
// payload. For example, a count at offset 5 fills bytes 5..8 exactly, so a count of 0 is the only
// one that fits there. A count at offset 6 cannot fit at all. A count of 0x7FFFFFFF is refused
// rather than wrapping when the offset is added to it.
TEST(Frame, GetStringBounds) {
  // Payload of 9 bytes; a count is placed at the offset under test.
  struct row {
    int32_t offset;
    std::vector<uint8_t> payload;
    int result;
    int32_t length;
    uint8_t first;
  } rows[] = {
      {5, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},            // count 0: empty string
      {5, {0, 0, 0, 0, 0, 1, 0, 0, 0}, -1, 0, 0},           // count 1 runs past the end
      {4, {0, 0, 0, 0, 1, 0, 0, 0, 'q'}, 0, 1, 'q'},        // the last byte
      {6, {0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0},           // the count itself does not fit
      {0, {0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 0, 0, 0},  // count -5 reads as empty
      {-1, {0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0},
      {0, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0}, -1, 0, 0},  // huge count, no overflow
  };
  for (const row &r : rows) {
    buffer_ptr b = frame_of(r.payload);
    // Sentinel values: the failing rows check that nothing was written to `s`.
    counted_string s{nullptr, -7};
    EXPECT_EQ(frame_get_string(b.get(), r.offset, &s), r.result) << "offset " << r.offset;
    if (r.result == 0) {
      ASSERT_NE(s.bytes, nullptr);
      EXPECT_EQ(s.length, r.length);
      if (r.length > 0) {
        EXPECT_EQ(s.bytes[0], r.first);
      }
    } else {
      EXPECT_EQ(s.bytes, nullptr);
      EXPECT_EQ(s.length, -7);
    }
  }
}

}  // namespace
