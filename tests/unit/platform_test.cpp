// The operating-system facilities behind the platform headers, against known
// answers: the same expectations hold for the POSIX and the Windows side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/crypto.h"
#include "platform/error_text.h"

namespace {

std::string hex(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; i++) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

const uint8_t *bytes_of(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

TEST(PlatformCrypto, Md5KnownAnswers) {
  struct {
    std::string data, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"secret", "5ebe2294ecd0e0f08eab7690d2a6ee69"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto &c : cases) {
    uint8_t out[md5_digest_size] = {};
    ASSERT_EQ(crypto_md5(bytes_of(c.data), c.data.size(), out), 0) << c.data;
    EXPECT_EQ(hex(out, sizeof out), c.digest) << c.data;
  }
}

TEST(PlatformCrypto, HmacMd5KnownAnswers) {
  // RFC 2104's examples, one with a key longer than the 64-byte block, and the
  // server's own challenge answer for the password "secret".
  uint8_t challenge[16];
  for (int i = 0; i < 16; i++) challenge[i] = static_cast<uint8_t>(i);
  uint8_t secret_digest[md5_digest_size];
  ASSERT_EQ(crypto_md5(bytes_of("secret"), 6, secret_digest), 0);
  struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(reinterpret_cast<char *>(secret_digest), 16), std::string(reinterpret_cast<char *>(challenge), 16),
       "0bb33db0e6a0e713c5b45b69869757c6"},
  };
  for (const auto &c : cases) {
    uint8_t out[md5_digest_size] = {};
    ASSERT_EQ(crypto_hmac_md5(bytes_of(c.key), c.key.size(), bytes_of(c.data), c.data.size(), out), 0) << c.mac;
    EXPECT_EQ(hex(out, sizeof out), c.mac);
  }
}

TEST(PlatformCrypto, RandomBytesFillTheWholeAreaAndDiffer) {
  // Two 32-byte draws from a working generator are equal, or all zero, with
  // negligible probability; a generator that left the area alone fails here.
  uint8_t first[32] = {}, second[32] = {};
  ASSERT_EQ(crypto_random_bytes(first, sizeof first), 0);
  ASSERT_EQ(crypto_random_bytes(second, sizeof second), 0);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  EXPECT_NE(first[24] | first[25] | first[26] | first[27] | first[28] | first[29] | first[30] | first[31], 0);
}

TEST(PlatformCrypto, EqualComparesEveryByte) {
  const uint8_t a[4] = {1, 2, 3, 4}, same[4] = {1, 2, 3, 4}, last_differs[4] = {1, 2, 3, 5};
  EXPECT_EQ(crypto_equal(a, same, 4), 1);
  EXPECT_EQ(crypto_equal(a, last_differs, 4), 0);
  EXPECT_EQ(crypto_equal(a, last_differs, 3), 1);
}

TEST(PlatformErrorText, SystemTextWithoutLineBreak) {
  // Code 2 is "file not found" on both systems.
  char area[256];
  std::memset(area, 'x', sizeof area);
  platform_error_text(2, area, sizeof area);
  size_t length = std::strlen(area);
  ASSERT_GT(length, 2u);
  EXPECT_NE(area[length - 1], '\n');
  EXPECT_NE(area[length - 1], '\r');
  EXPECT_NE(area[length - 1], ' ');
}

TEST(PlatformErrorText, SmallAreaStaysTerminated) {
  char area[8];
  std::memset(area, 'x', sizeof area);
  platform_error_text(2, area, sizeof area);
  EXPECT_LT(std::strlen(area), sizeof area);
}

}  // namespace
