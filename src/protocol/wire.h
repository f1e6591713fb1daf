// What travels on the wire: the constants of the protocol and the one place
// where its 32-bit little-endian integers are encoded and decoded.
#pragma once

#include <cstdint>

namespace wire {

inline constexpr uint8_t greeting = 'H';
inline constexpr int challenge_size = 16;

// Command codes, the first payload byte of a request.
inline constexpr uint8_t command_create = 'C';
inline constexpr uint8_t command_open = 'O';
inline constexpr uint8_t command_execute = 'E';

// Reply kinds, the first payload byte of an execute reply.
inline constexpr uint8_t reply_result = 'T';
inline constexpr uint8_t reply_error = 'E';

// Open reply status byte.
inline constexpr uint8_t status_open = 0;
inline constexpr uint8_t status_failed = 1;

// Parameter type bytes of an execute request.
inline constexpr uint8_t param_blob = 'B';
inline constexpr uint8_t param_int = 'I';
inline constexpr uint8_t param_null = 'N';
inline constexpr uint8_t param_text = 'T';

inline constexpr int header_size = 4;
inline constexpr int32_t buffer_cap = 67108864;  // largest block a buffer may hold
inline constexpr int32_t max_payload = buffer_cap - 5;  // the spare byte and the header
inline constexpr int32_t max_payload_before_open = 512;
inline constexpr int max_parameters = 255;

// Result reply layout: 'T', row id, change count, row count, column count, rows.
inline constexpr int result_rowid_offset = 1;
inline constexpr int result_changes_offset = 5;
inline constexpr int result_rows_offset = 9;
inline constexpr int result_columns_offset = 13;
inline constexpr int result_header_size = 17;

inline void put_int32(uint8_t *to, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  to[0] = static_cast<uint8_t>(v);
  to[1] = static_cast<uint8_t>(v >> 8);
  to[2] = static_cast<uint8_t>(v >> 16);
  to[3] = static_cast<uint8_t>(v >> 24);
}

inline int32_t get_int32(const uint8_t *from) {
  uint32_t v = static_cast<uint32_t>(from[0]) | static_cast<uint32_t>(from[1]) << 8 |
               static_cast<uint32_t>(from[2]) << 16 | static_cast<uint32_t>(from[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace wire
