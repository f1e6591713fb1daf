// Cryptographic primitives from the operating system's libraries: secure random
// bytes and the MD5/HMAC-MD5 digests of the administrator's credential.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int md5_digest_size = 16;

// Fills `out` with `count` bytes from the system's secure generator; 0 or -1.
int crypto_random_bytes(uint8_t *out, size_t count);

// MD5 of `data`; `out` receives md5_digest_size bytes. 0 or -1.
int crypto_md5(const uint8_t *data, size_t length, uint8_t *out);

// HMAC-MD5 (RFC 2104) of `data` keyed with `key`; `out` receives md5_digest_size bytes. 0 or -1.
int crypto_hmac_md5(const uint8_t *key, size_t key_length, const uint8_t *data, size_t length, uint8_t *out);

// Compares two byte strings of the same length in time independent of their content; 1 when equal.
int crypto_equal(const uint8_t *a, const uint8_t *b, size_t length);
