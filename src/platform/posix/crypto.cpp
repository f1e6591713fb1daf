// Crypto on POSIX: OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

int crypto_random_bytes(uint8_t *out, size_t count) {
  // RAND_bytes takes an int count, so a larger request fails rather than being cut short by the
  // cast.
  if (count > INT_MAX) return -1;
  return RAND_bytes(out, static_cast<int>(count)) == 1 ? 0 : -1;
}

int crypto_md5(const uint8_t *data, size_t length, uint8_t *out) {
  unsigned int size = 0;
  // Success needs both EVP_Digest's 1 and an output length of exactly md5_digest_size bytes.
  return EVP_Digest(data, length, out, &size, EVP_md5(), nullptr) == 1 && size == md5_digest_size ? 0 : -1;
}

int crypto_hmac_md5(const uint8_t *key, size_t key_length, const uint8_t *data, size_t length, uint8_t *out) {
  // HMAC takes the key length as an int, so it gets the same guard.
  if (key_length > INT_MAX) return -1;
  unsigned int size = 0;
  return HMAC(EVP_md5(), key, static_cast<int>(key_length), data, length, out, &size) != nullptr &&
                 size == md5_digest_size
             ? 0
             : -1;
}

int crypto_equal(const uint8_t *a, const uint8_t *b, size_t length) {
  // CRYPTO_memcmp gives 0 for equal bytes, which is turned into the header's 1.
  return CRYPTO_memcmp(a, b, length) == 0 ? 1 : 0;
}
