#include "keys/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace keys {
namespace {

// Published Blowfish test vectors (key, plaintext, ciphertext), which also
// prove the pi-derived initial state.
TEST(Blowfish, MatchesPublishedVectors) {
  struct Vector {
    std::uint8_t key[8];
    std::uint32_t plain[2];
    std::uint32_t cipher[2];
  };
  const Vector vectors[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0x00000000, 0x00000000}, {0x4EF99745, 0x6198DD78}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x51866FD5, 0xB85ECB8A}},
      {{0x30, 0, 0, 0, 0, 0, 0, 0}, {0x10000000, 0x00000001}, {0x7D856F9A, 0x613063F2}},
  };
  for (const Vector &v : vectors) {
    Blowfish cipher;
    cipher.set_key(v.key);
    std::uint32_t left = v.plain[0], right = v.plain[1];
    cipher.encrypt(left, right);
    EXPECT_EQ(left, v.cipher[0]);
    EXPECT_EQ(right, v.cipher[1]);
  }
}

TEST(BcryptPbkdf, RefusesWhatOpenSshRefuses) {
  const std::uint8_t pass[] = {'p'}, salt[] = {'s'};
  std::uint8_t key[48];
  EXPECT_FALSE(bcrypt_pbkdf({}, salt, 16, key));
  EXPECT_FALSE(bcrypt_pbkdf(pass, {}, 16, key));
  EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 0, key));
  EXPECT_FALSE(bcrypt_pbkdf(pass, salt, 16, std::span<std::uint8_t>()));
  EXPECT_TRUE(bcrypt_pbkdf(pass, salt, 1, key));
}

}  // namespace
}  // namespace keys
