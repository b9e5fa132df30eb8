// Feeds arbitrary texts to the private-key decoder with the passphrase the
// seed keys were protected with, so that the fuzzer reaches the decrypted
// sections as well as the parsers around them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  keys::DecodeLimits limits;
  // Small enough that one input never runs for long; the seeds stay inside.
  limits.max_bcrypt_rounds = 2;
  limits.max_argon2_memory_kib = 256;
  limits.max_argon2_work = 512;
  limits.max_pbkdf2_iterations = 2048;
  limits.max_scrypt_work = 1 << 14;
  limits.key.max_rsa_bits = 2048;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  auto key = keys::decode_private_key(text, "correct horse battery", limits);
  if (key) {
    // Whatever decodes must decode again from its own output.
    auto again = keys::decode_private_key(key->openssh_private.view(), "", limits);
    if (!again || again->public_key != key->public_key) __builtin_trap();
  }
  return 0;
}
