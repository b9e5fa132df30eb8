// Feeds arbitrary texts to the private-key decoder with the passphrase the
// seed keys were protected with, twice: with the service's own bounds,
// where every derivation the decoder is about to run is checked against
// those bounds and then stopped (a derivation at the bounds takes seconds,
// and the point here is that nothing beyond them gets that far); and with
// bounds small enough that every derivation runs, so that the fuzzer
// reaches the decrypted sections and the parsers around them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/private_key.h"

namespace {

using Function = keys::KeyDerivation::Function;

// The service's bounds, written out here rather than taken from the
// decoder's own check.
bool within_service_bounds(const keys::KeyDerivation &d) {
  const keys::DecodeLimits service;
  switch (d.function) {
    case Function::kBcrypt:
      return d.rounds <= service.max_bcrypt_rounds;
    case Function::kArgon2:
      return d.memory_bytes <= std::uint64_t{service.max_argon2_memory_kib} * 1024 &&
             d.rounds <= service.max_argon2_work &&
             d.memory_bytes / 1024 * d.rounds <= service.max_argon2_work;
    case Function::kPbkdf2:
    case Function::kPbe:
      return d.rounds <= service.max_pbkdf2_iterations;
    case Function::kScrypt:
      return d.rounds <= service.max_scrypt_work && d.memory_bytes <= service.max_scrypt_memory_bytes;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  keys::DecodeLimits service;
  service.before_derivation = [](const keys::KeyDerivation &derivation) {
    if (!within_service_bounds(derivation)) __builtin_trap();
    return false;
  };
  (void)keys::decode_private_key(text, "correct horse battery", service);

  keys::DecodeLimits limits;
  // Small enough that one input never runs for long; the seeds stay inside.
  limits.max_bcrypt_rounds = 2;
  limits.max_argon2_memory_kib = 256;
  limits.max_argon2_work = 512;
  limits.max_pbkdf2_iterations = 2048;
  limits.max_scrypt_work = 1 << 14;
  limits.key.max_rsa_bits = 2048;
  auto key = keys::decode_private_key(text, "correct horse battery", limits);
  if (key) {
    // Whatever decodes must decode again from its own output.
    auto again = keys::decode_private_key(key->openssh_private.view(), "", limits);
    if (!again || again->public_key != key->public_key) __builtin_trap();
  }
  return 0;
}
