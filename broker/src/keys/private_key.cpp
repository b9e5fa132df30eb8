#include "keys/private_key.h"

#include "keys/formats.h"

namespace keys {
namespace {

// Pasted texts may start with a byte-order mark or blank lines.
std::string_view trim_front(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text;
}

common::Result<KeyMaterial> decode_material(std::string_view text, std::string_view passphrase,
                                            const DecodeLimits &limits) {
  if (text.starts_with("PuTTY-User-Key-File-")) return decode_ppk(text, passphrase, limits);
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
    return decode_openssh(text, passphrase, limits);
  }
  if (text.find("-----BEGIN ") != std::string_view::npos) return decode_pem(text, passphrase, limits);
  return common::fail(kPrivateKeyInvalid);
}

}  // namespace

bool derivation_allowed(const KeyDerivation &derivation, const DecodeLimits &limits) {
  using Function = KeyDerivation::Function;
  bool within = false;
  switch (derivation.function) {
    case Function::kBcrypt:
      within = derivation.rounds <= limits.max_bcrypt_rounds;
      break;
    case Function::kArgon2: {
      const std::uint64_t memory_kib = derivation.memory_bytes / 1024;
      // Each factor is bounded first so that the product cannot overflow.
      within = memory_kib <= limits.max_argon2_memory_kib && derivation.rounds <= limits.max_argon2_work &&
               memory_kib * derivation.rounds <= limits.max_argon2_work;
      break;
    }
    case Function::kPbkdf2:
    case Function::kPbe:
      within = derivation.rounds <= limits.max_pbkdf2_iterations;
      break;
    case Function::kScrypt:
      within = derivation.rounds <= limits.max_scrypt_work &&
               derivation.memory_bytes <= limits.max_scrypt_memory_bytes;
      break;
  }
  return within && (!limits.before_derivation || limits.before_derivation(derivation));
}

common::Result<DecodedKey> decode_private_key(std::string_view text, std::string_view passphrase,
                                              const DecodeLimits &limits) {
  if (text.size() > limits.max_text_bytes) return common::fail(kPrivateKeyInvalid);
  auto key = decode_material(trim_front(text), passphrase, limits);
  if (!key) return std::move(key).take_error();
  VARKO_TRY(check_key_pair(*key, limits.key));
  DecodedKey out;
  out.algorithm = algorithm_name(*key);
  out.public_key = out.algorithm + " " + std::string(base64_encode(public_blob(*key)).view());
  out.openssh_private = encode_openssh(*key);
  return out;
}

}  // namespace keys
