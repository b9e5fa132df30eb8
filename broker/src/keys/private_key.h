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

// Bounds on the work an untrusted key text can ask for. The defaults are far
// above what the key tools write; tests and the fuzzer pass smaller ones.
struct DecodeLimits {
  std::size_t max_text_bytes = 0x200000;
  // OpenSSH's bcrypt rounds (ssh-keygen writes 16 unless told otherwise).
  std::uint32_t max_bcrypt_rounds = 10000;
  // PuTTY's Argon2: memory in KiB, and memory times passes.
  std::uint32_t max_argon2_memory_kib = 1u << 20;
  std::uint64_t max_argon2_work = std::uint64_t{1} << 27;
  // Encrypted PKCS#8: PBKDF2 (or PKCS#5 v1) iterations, and scrypt's
  // N * r * p (OpenSSL writes 2048 iterations, or N=16384, r=8, p=1).
  std::uint64_t max_pbkdf2_iterations = 10000000;
  std::uint64_t max_scrypt_work = std::uint64_t{1} << 22;
  KeyLimits key;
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
