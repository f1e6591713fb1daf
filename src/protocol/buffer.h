// A growable heap byte array, and the frame laid over it: bytes 0 to 3 hold the
// payload length (32-bit little-endian), the payload follows. Requests are read
// and replies written only through the frame operations below.
#pragma once

#include <cstdint>

struct buffer {
  uint8_t *data;      // owned block of `capacity` bytes
  uint32_t length;    // bytes held; always less than capacity (one spare byte)
  int32_t capacity;   // a multiple of 1024, from 1024 to the 64 MiB cap
};

// A string inside a payload. Refers into the buffer: valid until it next changes.
struct counted_string {
  const uint8_t *bytes;  // never null; a static empty string when length is 0
  int32_t length;
};

inline constexpr int32_t buffer_block_size = 1024;

// A fresh buffer with a zeroed 1 KiB block. Aborts the process when the heap is exhausted.
buffer *buffer_new();
void buffer_free(buffer *b);

// Empties the buffer and zeroes bytes 0 to 4; the block keeps its size.
void buffer_clear(buffer *b);
// As buffer_clear, then the block goes back to 1 KiB (kept as it is if that fails).
void buffer_reset(buffer *b);

// Room for n more bytes and the spare byte. -1 for a negative n, past the cap,
// or without memory; the buffer is then unchanged.
int buffer_reserve(buffer *b, int32_t n);
// Appends n raw bytes; -1 (nothing appended) when they do not fit.
int buffer_append(buffer *b, const void *source, int32_t n);

// Valid until the next operation that may move the block (reserve, append, reset, frame appends).
uint8_t *buffer_data(buffer *b);
uint32_t buffer_length(const buffer *b);

// Appends to the frame's payload and rewrites the header. A buffer of fewer than
// 4 bytes first becomes an empty frame. -1 when the bytes do not fit.
int frame_append(buffer *b, const void *source, int32_t n);
int frame_append_int(buffer *b, int32_t value);
// Appends the formatted text without its terminator. -1 on failure.
int frame_printf(buffer *b, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Byte 4 of the block, or null when the buffer holds fewer than 4 bytes.
uint8_t *frame_payload(buffer *b);
// The header's declared payload length (signed), 0 when fewer than 4 bytes are held.
int32_t frame_payload_length(const buffer *b);

// Payload reads at an offset from the first payload byte, bounded by the declared
// payload length. -1 when outside it; the out-value is then not written.
int frame_get_byte(const buffer *b, int32_t offset, uint8_t *out);
int frame_get_string(const buffer *b, int32_t offset, counted_string *out);
