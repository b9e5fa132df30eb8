#pragma once
// Decodes the private-key texts that administrators paste into the approval
// window and that the SSH login uses: OpenSSH ("openssh-key-v1", plain or
// passphrase-protected), PKCS#1 RSA (also with legacy DEK-Info encryption),
// SEC1 EC, PKCS#8 (plain or encrypted) and PuTTY key files (versions 2 and
// 3). Whatever the input, the result is one form: the key as an unencrypted
// OpenSSH private-key text, which the SSH library imports without a
// passphrase, beside its algorithm name and public-key text.
//
// Key types: RSA (two primes), ECDSA on NIST P-256/P-384/P-521, Ed25519.
// No terminal prompt is ever shown: every library call gets the passphrase
// (or an explicit refusal when there is none).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"
#include "keys/key_material.h"

namespace keys {

// The one failure text of the decoder. A key that does not decode, a wrong
// passphrase and a missing one are not told apart: callers that show their
// own text replace it.
inline constexpr char kPrivateKeyInvalid[] = "私钥无效或口令错误";

// A key derivation that an encrypted key text asks for, with the figures
// its cost follows.
struct KeyDerivation {
  enum class Function {
    kBcrypt,  // OpenSSH
    kArgon2,  // PuTTY version 3
    kPbkdf2,  // encrypted PKCS#8, PBES2
    kPbe,     // encrypted PKCS#8, PKCS#5 version 1 and PKCS#12 schemes
    kScrypt,  // encrypted PKCS#8, PBES2
  };
  Function function = Function::kBcrypt;
  // bcrypt rounds, Argon2 passes, PBKDF2 or PBE iterations, scrypt's N * r * p.
  std::uint64_t rounds = 0;
  // What Argon2 and scrypt fill while they run.
  std::uint64_t memory_bytes = 0;
};

// Bounds on the work an untrusted key text can ask for, checked before any
// of it is done. The defaults are the service's: the costliest key they let
// through takes at most about 2 s of one core and 256 MiB, far above what
// the key tools write by default; tests and the fuzzer may pass smaller ones.
struct DecodeLimits {
  std::size_t max_text_bytes = 0x200000;
  // OpenSSH's bcrypt rounds: ssh-keygen writes 16 unless told otherwise
  // (-a); 100 rounds are a common choice.
  std::uint32_t max_bcrypt_rounds = 200;
  // PuTTY's Argon2: memory in KiB, and memory times passes (puttygen writes
  // 8 MiB and as many passes as take 0.1 s on the machine that made it,
  // some 30 on a fast one). A pass costs more per KiB the more memory it
  // fills: here 128 MiB in four passes takes about as long as 256 MiB in one.
  std::uint32_t max_argon2_memory_kib = 128 * 1024;
  std::uint64_t max_argon2_work = std::uint64_t{512} * 1024;
  // Encrypted PKCS#8: PBKDF2 (or PKCS#5 v1 and PKCS#12) iterations, scrypt's
  // N * r * p and its memory (OpenSSL writes 2048 iterations, or N=16384,
  // r=8, p=1 in 16 MiB, and never works in more than 32 MiB).
  std::uint64_t max_pbkdf2_iterations = 1000000;
  std::uint64_t max_scrypt_work = std::uint64_t{1} << 22;
  std::uint64_t max_scrypt_memory_bytes = std::uint64_t{32} << 20;
  KeyLimits key;
  // Shown each derivation once it is found within the bounds, right before
  // it runs; false stops the decoding as a key that does not decode. Empty:
  // every derivation within the bounds runs.
  std::function<bool(const KeyDerivation &)> before_derivation;
};

struct DecodedKey {
  // As SSH names it: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string algorithm;
  // "<algorithm> <base64 blob>", without a comment.
  std::string public_key;
  // "-----BEGIN OPENSSH PRIVATE KEY-----" ... unencrypted.
  common::SecretString openssh_private;
};

// `passphrase` empty means no passphrase: an encrypted key then fails. A
// passphrase given with an unencrypted key is not needed and is ignored.
common::Result<DecodedKey> decode_private_key(std::string_view text, std::string_view passphrase,
                                              const DecodeLimits &limits = {});

}  // namespace keys
