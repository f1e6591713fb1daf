// Crypto on Windows: the Cryptography API: Next Generation (bcrypt.dll), the
// system's secure generator and its MD5 and HMAC providers.
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// One MD5 (plain or keyed) over `data` with a fresh provider and hash object.
int digest(ULONG flags, const uint8_t *key, size_t key_length, const uint8_t *data, size_t length, uint8_t *out) {
  if (key_length > ULONG_MAX || length > ULONG_MAX) return -1;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, flags))) return -1;

  int result = -1;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG hash_length = 0;
  ULONG written = 0;
  // The hash object's storage is left to the provider (null, 0): Vista and later.
  if (succeeded(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&hash_length),
                                  sizeof hash_length, &written, 0)) &&
      hash_length == md5_digest_size &&
      succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<PUCHAR>(key),
                                 static_cast<ULONG>(key_length), 0)) &&
      succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(length), 0)) &&
      succeeded(BCryptFinishHash(hash, out, md5_digest_size, 0))) {
    result = 0;
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return result;
}

}  // namespace

int crypto_random_bytes(uint8_t *out, size_t count) {
  if (count > ULONG_MAX) return -1;
  NTSTATUS status = BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return succeeded(status) ? 0 : -1;
}

int crypto_md5(const uint8_t *data, size_t length, uint8_t *out) {
  return digest(0, nullptr, 0, data, length, out);
}

int crypto_hmac_md5(const uint8_t *key, size_t key_length, const uint8_t *data, size_t length, uint8_t *out) {
  return digest(BCRYPT_ALG_HANDLE_HMAC_FLAG, key, key_length, data, length, out);
}

int crypto_equal(const uint8_t *a, const uint8_t *b, size_t length) {
  // Every byte is looked at; volatile keeps the compiler from stopping early.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < length; i++) difference = difference | (a[i] ^ b[i]);
  return difference == 0 ? 1 : 0;
}
