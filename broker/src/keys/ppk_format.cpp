#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <memory>
#include <vector>

#include "keys/formats.h"
#include "keys/openssl_util.h"
#include "keys/wire.h"

namespace keys {
namespace {

common::Error invalid() { return common::fail(kPrivateKeyInvalid); }

// The file's lines, each without its line ending, read one after another.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // The value of the next line, which must be "<key>: <value>".
  std::optional<std::string_view> field(std::string_view key) {
    auto line = next();
    if (!line || line->size() < key.size() + 2 || !line->starts_with(key) ||
        line->substr(key.size(), 2) != ": ") {
      return std::nullopt;
    }
    return line->substr(key.size() + 2);
  }

  std::optional<std::uint32_t> number(std::string_view key) {
    auto value = field(key);
    if (!value || value->empty()) return std::nullopt;
    std::uint32_t out = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), out);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return out;
  }

  // "<key>: N" followed by N lines of Base64.
  std::optional<common::SecretBuffer> base64_block(std::string_view key) {
    auto count = number(key);
    if (!count) return std::nullopt;
    common::SecretString joined;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto line = next();
      if (!line) return std::nullopt;
      joined.append(*line);
    }
    return base64_decode(joined.view());
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Argon2Parameters {
  argon2_type type = Argon2_id;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  common::SecretBuffer salt;
};

std::optional<Argon2Parameters> read_argon2(Lines &lines) {
  Argon2Parameters out;
  auto flavour = lines.field("Key-Derivation");
  if (!flavour) return std::nullopt;
  if (*flavour == "Argon2id") {
    out.type = Argon2_id;
  } else if (*flavour == "Argon2i") {
    out.type = Argon2_i;
  } else if (*flavour == "Argon2d") {
    out.type = Argon2_d;
  } else {
    return std::nullopt;
  }
  auto memory = lines.number("Argon2-Memory");
  auto passes = lines.number("Argon2-Passes");
  auto parallelism = lines.number("Argon2-Parallelism");
  auto salt_hex = lines.field("Argon2-Salt");
  if (!memory || !passes || !parallelism || !salt_hex) return std::nullopt;
  auto salt = hex_decode(*salt_hex);
  if (!salt) return std::nullopt;
  out.memory_kib = *memory;
  out.passes = *passes;
  out.parallelism = *parallelism;
  out.salt = std::move(*salt);
  return out;
}

// Version 3 derives the cipher key, IV and MAC key in one Argon2 run. One
// thread is enough: the lanes give the same result however they are run,
// and a hostile file must not make us start threads.
bool derive_argon2(const Argon2Parameters &parameters, std::string_view passphrase,
                   const DecodeLimits &limits, std::uint8_t (&out)[80]) {
  const KeyDerivation derivation{KeyDerivation::Function::kArgon2, parameters.passes,
                                 std::uint64_t{parameters.memory_kib} * 1024};
  if (!derivation_allowed(derivation, limits)) return false;
  common::SecretBuffer password(passphrase.begin(), passphrase.end());
  common::SecretBuffer salt(parameters.salt);
  argon2_context context{};
  context.out = out;
  context.outlen = sizeof out;
  context.pwd = password.data();
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = parameters.passes;
  context.m_cost = parameters.memory_kib;
  context.lanes = parameters.parallelism;
  context.threads = 1;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&context, parameters.type) == ARGON2_OK;
}

bool decrypt_aes256_cbc(const std::uint8_t *key, const std::uint8_t *iv, Bytes data,
                        common::SecretBuffer &out) {
  return !data.empty() && data.size() % 16 == 0 && decrypt_unpadded(EVP_aes_256_cbc(), key, iv, data, out);
}

// Version 2: SHA-1 over a counter and the passphrase, twice, for the AES key
// (IV zero); SHA-1 of a fixed text and the passphrase for the MAC key.
void derive_v2(std::string_view passphrase, bool encrypted, std::uint8_t (&cipher_key)[40],
               std::uint8_t (&mac_key)[SHA_DIGEST_LENGTH]) {
  for (std::uint8_t counter = 0; counter < 2; ++counter) {
    common::SecretBuffer input = {0, 0, 0, counter};
    input.insert(input.end(), passphrase.begin(), passphrase.end());
    SHA1(input.data(), input.size(), cipher_key + SHA_DIGEST_LENGTH * counter);
  }
  common::SecretBuffer mac_input;
  const std::string_view label = "putty-private-key-file-mac-key";
  mac_input.insert(mac_input.end(), label.begin(), label.end());
  if (encrypted) mac_input.insert(mac_input.end(), passphrase.begin(), passphrase.end());
  SHA1(mac_input.data(), mac_input.size(), mac_key);
}

bool mac_matches(int version, Bytes mac_key, std::string_view algorithm, std::string_view encryption,
                 std::string_view comment, Bytes public_blob_bytes, Bytes private_blob,
                 std::string_view mac_hex) {
  WireWriter data;
  data.string(algorithm);
  data.string(encryption);
  data.string(comment);
  data.string(public_blob_bytes);
  data.string(private_blob);
  auto expected = hex_decode(mac_hex);
  const EVP_MD *md = version == 2 ? EVP_sha1() : EVP_sha256();
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  static const std::uint8_t no_key = 0;  // OpenSSL reads a null key as "keep the old one"
  const std::uint8_t *key = mac_key.empty() ? &no_key : mac_key.data();
  if (!expected || HMAC(md, key, static_cast<int>(mac_key.size()), data.bytes().data(), data.bytes().size(),
                        mac, &mac_length) == nullptr) {
    return false;
  }
  return expected->size() == mac_length && CRYPTO_memcmp(expected->data(), mac, mac_length) == 0;
}

// PuTTY keeps the public components in the public blob and only the secret
// ones in the private blob.
bool read_ppk_key(Bytes public_bytes, Bytes private_bytes, std::string_view algorithm, KeyMaterial &key) {
  WireReader pub(public_bytes);
  auto name = pub.string();
  if (!name || as_text(*name) != algorithm) return false;
  WireReader priv(private_bytes);
  auto put = [](common::SecretBuffer &to, std::optional<Bytes> from) {
    if (!from) return false;
    to.assign(from->begin(), from->end());
    return true;
  };
  switch (key.type) {
    case KeyType::Rsa:
      return put(key.e, pub.mpint()) && put(key.n, pub.mpint()) && put(key.d, priv.mpint()) &&
             put(key.p, priv.mpint()) && put(key.q, priv.mpint()) && put(key.iqmp, priv.mpint());
    case KeyType::Ecdsa: {
      auto curve = pub.string();
      return curve && as_text(*curve) == key.curve && put(key.point, pub.string()) &&
             put(key.scalar, priv.mpint());
    }
    case KeyType::Ed25519:
      return put(key.public_key, pub.string()) && put(key.seed, priv.string());
  }
  return false;
}

}  // namespace

common::Result<KeyMaterial> decode_ppk(std::string_view text, std::string_view passphrase,
                                       const DecodeLimits &limits) {
  Lines lines(text);
  auto header = lines.next();
  int version = 0;
  std::string_view algorithm;
  for (int v : {2, 3}) {
    const std::string prefix = "PuTTY-User-Key-File-" + std::to_string(v) + ": ";
    if (header && header->starts_with(prefix)) {
      version = v;
      algorithm = header->substr(prefix.size());
    }
  }
  auto key = material_for_algorithm(algorithm);
  if (version == 0 || !key) return invalid();
  auto encryption = lines.field("Encryption");
  auto comment = lines.field("Comment");
  if (!encryption || !comment || (*encryption != "none" && *encryption != "aes256-cbc")) return invalid();
  const bool encrypted = *encryption == "aes256-cbc";
  if (encrypted && passphrase.empty()) return invalid();
  auto public_bytes = lines.base64_block("Public-Lines");
  if (!public_bytes) return invalid();
  std::optional<Argon2Parameters> argon2;
  if (version == 3 && encrypted) {
    argon2 = read_argon2(lines);
    if (!argon2) return invalid();
  }
  auto private_bytes = lines.base64_block("Private-Lines");
  auto mac_hex = lines.field("Private-MAC");
  if (!private_bytes || !mac_hex) return invalid();

  // Key material: cipher key (32), IV (16), MAC key (20 or 32).
  std::uint8_t derived[80] = {};
  Bytes cipher_key, iv, mac_key;
  const std::uint8_t zero_iv[16] = {};
  if (version == 2) {
    std::uint8_t v2_key[40], v2_mac[SHA_DIGEST_LENGTH];
    derive_v2(encrypted ? passphrase : std::string_view(), encrypted, v2_key, v2_mac);
    std::copy(v2_key, v2_key + 32, derived);
    std::copy(v2_mac, v2_mac + sizeof v2_mac, derived + 48);
    common::wipe_memory(v2_key, sizeof v2_key);
    common::wipe_memory(v2_mac, sizeof v2_mac);
    cipher_key = Bytes(derived, 32);
    iv = Bytes(zero_iv, 16);
    mac_key = Bytes(derived + 48, SHA_DIGEST_LENGTH);
  } else if (encrypted) {
    if (!derive_argon2(*argon2, passphrase, limits, derived)) return invalid();
    cipher_key = Bytes(derived, 32);
    iv = Bytes(derived + 32, 16);
    mac_key = Bytes(derived + 48, 32);
  }

  common::SecretBuffer plain;
  bool ok = true;
  if (encrypted) {
    ok = decrypt_aes256_cbc(cipher_key.data(), iv.data(), *private_bytes, plain);
  } else {
    plain = std::move(*private_bytes);
  }
  ok = ok && mac_matches(version, mac_key, algorithm, *encryption, *comment, *public_bytes, plain, *mac_hex);
  common::wipe_memory(derived, sizeof derived);
  // A wrong passphrase shows as a MAC mismatch.
  if (!ok || !read_ppk_key(*public_bytes, plain, algorithm, *key)) return invalid();
  key->comment = std::string(*comment);
  return std::move(*key);
}

}  // namespace keys
