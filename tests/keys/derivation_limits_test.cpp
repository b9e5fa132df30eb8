// The service's bounds on the key derivation an encrypted key asks for:
// keys made by the real tools just above a bound are refused before any
// derivation runs, keys at the bounds and what the tools write by default
// decode. Each case makes its keys itself, so the cases run side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keys/private_key.h"
#include "keys/wire.h"
#include "support/key_lab.h"

namespace keys {
namespace {

using test_support::KeyLab;
using test_support::kPassphrase;

const DecodeLimits kService;

std::string n(std::uint64_t value) { return std::to_string(value); }

// The derivations the decoder started, and its result.
struct Observed {
  std::vector<KeyDerivation> derivations;
  common::Result<DecodedKey> key = common::fail("not decoded");
};

Observed decode_watching(const std::string &text) {
  Observed observed;
  DecodeLimits limits = kService;
  limits.before_derivation = [&](const KeyDerivation &derivation) {
    observed.derivations.push_back(derivation);
    return true;
  };
  observed.key = decode_private_key(text, kPassphrase, limits);
  return observed;
}

// An encrypted PKCS#8 key whose scrypt block size is raised from 8 to 16:
// twice the memory of the key OpenSSL made (which refuses to make one above
// its own 32 MiB).
std::string with_scrypt_block_size_16(const std::string &pem) {
  const std::string begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n",
                    end = "-----END ENCRYPTED PRIVATE KEY-----";
  const std::size_t from = pem.find(begin) + begin.size();
  auto der = base64_decode(std::string_view(pem).substr(from, pem.find(end) - from));
  if (!der) return "";
  // N = 16384, r = 8, p = 1, as DER integers.
  const std::uint8_t parameters[] = {0x02, 0x02, 0x40, 0x00, 0x02, 0x01, 0x08, 0x02, 0x01, 0x01};
  auto at = std::search(der->begin(), der->end(), std::begin(parameters), std::end(parameters));
  if (at == der->end()) return "";
  at[6] = 0x10;
  const std::string base64(base64_encode(*der).view());
  std::string out = begin;
  for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
  return out + end + "\n";
}

// Runs a recipe with the base keys it starts from.
void make_key(const KeyLab &lab, const std::string &recipe) {
  if (recipe.find("ed25519") != std::string::npos) lab.base("ed25519");
  if (recipe.find("rsa.pem") != std::string::npos) lab.base("rsa");
  lab.run(recipe);
}

struct AboveBound {
  const char *name;
  // A shell command run in the key lab that writes the key to the file k.
  std::string make;
  // Applied to the key's text, for keys no tool makes.
  std::string (*craft)(const std::string &) = nullptr;
};

void PrintTo(const AboveBound &c, std::ostream *out) { *out << c.name; }

const std::string kArgon2PassesAbove =
    n(kService.max_argon2_work / 8192 + 1);  // at puttygen's 8 MiB, one pass too many

const AboveBound kAbove[] = {
    {"bcrypt_rounds",
     "cp ed25519 k && ssh-keygen -q -p -a " + n(kService.max_bcrypt_rounds + 1) + " -N \"$P\" -f k"},
    {"argon2_memory", "puttygen ed25519 --ppk-param memory=" + n(kService.max_argon2_memory_kib + 1) +
                          ",passes=1 --new-passphrase pf -o k"},
    {"argon2_work",
     "puttygen ed25519 --ppk-param memory=8192,passes=" + kArgon2PassesAbove + " --new-passphrase pf -o k"},
    {"pbkdf2_iterations", "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter " +
                              n(kService.max_pbkdf2_iterations + 1) + " -in rsa.pem -passout env:P -out k"},
    {"pkcs12_pbe_iterations", "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter " +
                                  n(kService.max_pbkdf2_iterations + 1) +
                                  " -in rsa.pem -passout env:P -out k"},
    {"scrypt_work", "openssl pkcs8 -topk8 -scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p " +
                        n(kService.max_scrypt_work / (16384 * 8) + 1) + " -in rsa.pem -passout env:P -out k"},
    {"scrypt_memory",
     "openssl pkcs8 -topk8 -scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p 1 -in rsa.pem -passout env:P -out k",
     with_scrypt_block_size_16},
    // A cheap key on a line the PEM reader skips, before a costly one it reads.
    {"pem_block_behind_a_cheap_one",
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 1 -in rsa.pem -passout env:P -out cheap && "
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter " +
         n(kService.max_pbkdf2_iterations + 1) +
         " -in rsa.pem -passout env:P -out costly && { printf x; cat cheap costly; } > k"},
};

class AboveTheBounds : public ::testing::TestWithParam<AboveBound> {};

TEST_P(AboveTheBounds, IsRefusedBeforeAnyDerivation) {
  KeyLab lab;
  make_key(lab, GetParam().make);
  std::string text = lab.read("k");
  if (GetParam().craft) text = GetParam().craft(text);
  ASSERT_FALSE(text.empty());
  Observed observed = decode_watching(text);
  ASSERT_FALSE(observed.key);
  EXPECT_EQ(observed.key.error(), kPrivateKeyInvalid);
  EXPECT_TRUE(observed.derivations.empty());
}

INSTANTIATE_TEST_SUITE_P(ServiceLimits, AboveTheBounds, ::testing::ValuesIn(kAbove),
                         [](const auto &info) { return std::string(info.param.name); });

struct WithinBounds {
  const char *name;
  std::string make;
  KeyDerivation::Function function;
  std::uint64_t rounds;  // 0: as the tool chose
};

void PrintTo(const WithinBounds &c, std::ostream *out) { *out << c.name; }

using Function = KeyDerivation::Function;

const WithinBounds kWithin[] = {
    {"bcrypt_at_the_bound",
     "cp ed25519 k && ssh-keygen -q -p -a " + n(kService.max_bcrypt_rounds) + " -N \"$P\" -f k",
     Function::kBcrypt, kService.max_bcrypt_rounds},
    {"ssh_keygen_a100", "cp ed25519 k && ssh-keygen -q -p -a 100 -N \"$P\" -f k", Function::kBcrypt, 100},
    {"ssh_keygen_default", "cp ed25519 k && ssh-keygen -q -p -N \"$P\" -f k", Function::kBcrypt, 16},
    {"argon2_memory_at_the_bound",
     "puttygen ed25519 --ppk-param memory=" + n(kService.max_argon2_memory_kib) + ",passes=" +
         n(kService.max_argon2_work / kService.max_argon2_memory_kib) + " --new-passphrase pf -o k",
     Function::kArgon2, kService.max_argon2_work / kService.max_argon2_memory_kib},
    {"argon2_work_at_the_bound",
     "puttygen ed25519 --ppk-param memory=8192,passes=" + n(kService.max_argon2_work / 8192) +
         " --new-passphrase pf -o k",
     Function::kArgon2, kService.max_argon2_work / 8192},
    {"puttygen_default", "puttygen ed25519 --new-passphrase pf -o k", Function::kArgon2, 0},
    {"pbkdf2_at_the_bound",
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -iter " + n(kService.max_pbkdf2_iterations) +
         " -in rsa.pem -passout env:P -out k",
     Function::kPbkdf2, kService.max_pbkdf2_iterations},
    // The costliest PRF OpenSSL takes: SHA-512/224, two blocks for an AES-256 key.
    {"pbkdf2_sha512_224_at_the_bound",
     "openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA512-224 -iter " +
         n(kService.max_pbkdf2_iterations) + " -in rsa.pem -passout env:P -out k",
     Function::kPbkdf2, kService.max_pbkdf2_iterations},
    {"pkcs12_pbe_at_the_bound",
     "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter " + n(kService.max_pbkdf2_iterations) +
         " -in rsa.pem -passout env:P -out k",
     Function::kPbe, kService.max_pbkdf2_iterations},
    {"scrypt_work_at_the_bound",
     "openssl pkcs8 -topk8 -scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p " +
         n(kService.max_scrypt_work / (16384 * 8)) + " -in rsa.pem -passout env:P -out k",
     Function::kScrypt, kService.max_scrypt_work},
    // Nearly all the memory OpenSSL allows.
    {"scrypt_memory_near_the_bound",
     "openssl pkcs8 -topk8 -scrypt -scrypt_N 16384 -scrypt_r 15 -scrypt_p 1 -in rsa.pem -passout env:P -out "
     "k",
     Function::kScrypt, 16384 * 15},
};

class WithinTheBounds : public ::testing::TestWithParam<WithinBounds> {};

TEST_P(WithinTheBounds, Decodes) {
  KeyLab lab;
  make_key(lab, GetParam().make);
  Observed observed = decode_watching(lab.read("k"));
  ASSERT_TRUE(observed.key) << observed.key.error();
  ASSERT_EQ(observed.derivations.size(), 1u);
  EXPECT_EQ(observed.derivations[0].function, GetParam().function);
  if (GetParam().rounds != 0) {
    EXPECT_EQ(observed.derivations[0].rounds, GetParam().rounds);
  }
}

INSTANTIATE_TEST_SUITE_P(ServiceLimits, WithinTheBounds, ::testing::ValuesIn(kWithin),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keys
