#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include "keys/bcrypt_pbkdf.h"
#include "keys/formats.h"
#include "keys/openssl_util.h"
#include "keys/wire.h"

namespace keys {
namespace {

constexpr char kLabel[] = "OPENSSH PRIVATE KEY";
constexpr std::string_view kMagic("openssh-key-v1\0", 15);

enum class Mode { None, Stream, Gcm, ChaChaPoly };

// The ciphers ssh-keygen can protect a key with (its -Z option).
struct Cipher {
  const char *name;
  const EVP_CIPHER *(*evp)();
  std::size_t key_length;
  std::size_t iv_length;
  std::size_t block_size;
  Mode mode;
};

constexpr std::size_t kTagLength = 16;

constexpr Cipher kCiphers[] = {
    {"none", nullptr, 0, 0, 8, Mode::None},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, Mode::Stream},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, Mode::Stream},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, Mode::Stream},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, Mode::Stream},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, Mode::Stream},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, Mode::Stream},
    {"3des-cbc", EVP_des_ede3_cbc, 24, 8, 8, Mode::Stream},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, Mode::Gcm},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, Mode::Gcm},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, Mode::ChaChaPoly},
};

const Cipher *find_cipher(std::string_view name) {
  for (const auto &c : kCiphers) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

common::Error invalid() { return common::fail(kPrivateKeyInvalid); }

bool decrypt_gcm(const Cipher &cipher, const std::uint8_t *key, Bytes data, Bytes tag,
                 common::SecretBuffer &out) {
  OpensslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  out.resize(data.size() + EVP_MAX_BLOCK_LENGTH);
  int length = 0, final_length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher.evp(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(cipher.iv_length), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, key + cipher.key_length) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t *>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(length + final_length));
  return true;
}

// OpenSSH's chacha20-poly1305 with sequence number 0: the Poly1305 key is the
// first keystream block, the data is encrypted from block 1 on. Only the
// first 32 bytes of the key are used for a key file (no length field).
bool decrypt_chachapoly(const std::uint8_t *key, Bytes data, Bytes tag, common::SecretBuffer &out) {
  const std::uint8_t nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  std::uint8_t poly_key[crypto_onetimeauth_poly1305_KEYBYTES];
  crypto_stream_chacha20(poly_key, sizeof poly_key, nonce, key);
  const bool authentic =
      crypto_onetimeauth_poly1305_verify(tag.data(), data.data(), data.size(), poly_key) == 0;
  sodium_memzero(poly_key, sizeof poly_key);
  if (!authentic) return false;
  out.resize(data.size());
  crypto_stream_chacha20_xor_ic(out.data(), data.data(), data.size(), nonce, 1, key);
  return true;
}

common::Result<common::SecretBuffer> decrypt_section(const Cipher &cipher, std::string_view kdf,
                                                     Bytes kdf_options, std::string_view passphrase,
                                                     Bytes data, Bytes tag, const DecodeLimits &limits) {
  // A private section holds at least its two check words.
  if (data.empty() || data.size() % cipher.block_size != 0) return invalid();
  if (cipher.mode == Mode::None) {
    if (kdf != "none" || !kdf_options.empty()) return invalid();
    return common::SecretBuffer(data.begin(), data.end());
  }
  if (kdf != "bcrypt" || passphrase.empty()) return invalid();
  WireReader options(kdf_options);
  auto salt = options.string();
  auto rounds = options.u32();
  if (!salt || !rounds || options.remaining() != 0) return invalid();
  if (!derivation_allowed({KeyDerivation::Function::kBcrypt, *rounds, 0}, limits)) return invalid();

  common::SecretBuffer key(cipher.key_length + cipher.iv_length);
  if (!bcrypt_pbkdf(as_bytes(passphrase), *salt, *rounds, key)) return invalid();
  common::SecretBuffer plain;
  bool decrypted = false;
  if (cipher.mode == Mode::ChaChaPoly) {
    decrypted = decrypt_chachapoly(key.data(), data, tag, plain);
  } else if (cipher.mode == Mode::Gcm) {
    decrypted = decrypt_gcm(cipher, key.data(), data, tag, plain);
  } else {
    decrypted = decrypt_unpadded(cipher.evp(), key.data(), key.data() + cipher.key_length, data, plain);
  }
  if (!decrypted) return invalid();
  return plain;
}

// The padding after the comment counts 1, 2, 3, ...; anything else means a
// wrong passphrase slipped past the check words or the data is damaged.
bool padding_valid(Bytes rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != static_cast<std::uint8_t>(i + 1)) return false;
  }
  return true;
}

common::Result<KeyMaterial> parse_private_section(Bytes section, Bytes expected_public) {
  WireReader in(section);
  auto check1 = in.u32();
  auto check2 = in.u32();
  // Equal check words are how a wrong passphrase shows (unauthenticated ciphers).
  if (!check1 || !check2 || *check1 != *check2) return invalid();
  auto type = in.string();
  if (!type) return invalid();
  auto key = material_for_algorithm(as_text(*type));
  if (!key || !read_private_fields(in, *key)) return invalid();
  auto comment = in.string();
  if (!comment || !padding_valid(in.rest())) return invalid();
  key->comment = std::string(as_text(*comment));
  const common::SecretBuffer blob = public_blob(*key);
  if (blob.size() != expected_public.size() ||
      CRYPTO_memcmp(blob.data(), expected_public.data(), blob.size()) != 0) {
    return invalid();
  }
  return std::move(*key);
}

}  // namespace

common::Result<KeyMaterial> decode_openssh(std::string_view text, std::string_view passphrase,
                                           const DecodeLimits &limits) {
  auto body = pem_body(text, kLabel);
  if (!body) return invalid();
  auto decoded = base64_decode(*body);
  if (!decoded || decoded->size() < kMagic.size() ||
      std::memcmp(decoded->data(), kMagic.data(), kMagic.size()) != 0) {
    return invalid();
  }
  WireReader in(Bytes(*decoded).subspan(kMagic.size()));
  auto cipher_name = in.string();
  auto kdf_name = in.string();
  auto kdf_options = in.string();
  auto count = in.u32();
  // ssh-keygen writes one key per file; so does every tool we read from.
  if (!cipher_name || !kdf_name || !kdf_options || !count || *count != 1) return invalid();
  auto public_key = in.string();
  auto encrypted = in.string();
  if (!public_key || !encrypted) return invalid();
  const Cipher *cipher = find_cipher(as_text(*cipher_name));
  if (cipher == nullptr) return invalid();
  Bytes tag;
  if (cipher->mode == Mode::Gcm || cipher->mode == Mode::ChaChaPoly) {
    auto raw_tag = in.raw(kTagLength);
    if (!raw_tag) return invalid();
    tag = *raw_tag;
  }
  auto section =
      decrypt_section(*cipher, as_text(*kdf_name), *kdf_options, passphrase, *encrypted, tag, limits);
  if (!section) return std::move(section).take_error();
  return parse_private_section(*section, *public_key);
}

common::SecretString encode_openssh(const KeyMaterial &key) {
  WireWriter section;
  std::uint32_t check = randombytes_random();
  section.u32(check);
  section.u32(check);
  section.string(algorithm_name(key));
  write_private_fields(key, section);
  section.string(key.comment);
  for (std::uint8_t pad = 1; section.bytes().size() % 8 != 0; ++pad) section.buffer().push_back(pad);

  WireWriter file;
  file.raw(as_bytes(kMagic));
  file.string("none");
  file.string("none");
  file.string("");
  file.u32(1);
  file.string(public_blob(key));
  file.string(section.bytes());

  const common::SecretString base64 = base64_encode(file.bytes());
  common::SecretString text;
  text.append("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  // Lines of 70 characters, as ssh-keygen writes them.
  for (std::size_t i = 0; i < base64.size(); i += 70) {
    text.append(base64.view().substr(i, 70));
    text.append("\n");
  }
  text.append("-----END OPENSSH PRIVATE KEY-----\n");
  return text;
}

}  // namespace keys
