#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>

#include "keys/formats.h"
#include "keys/openssl_util.h"

namespace keys {
namespace {

template <class T>
struct Unpacked {
  const ASN1_ITEM *item;
  T *value;
  Unpacked(const ASN1_ITEM *it, const void *sequence, int type)
      : item(it),
        value(type == V_ASN1_SEQUENCE
                  ? static_cast<T *>(ASN1_item_unpack(static_cast<const ASN1_STRING *>(sequence), it))
                  : nullptr) {}
  ~Unpacked() { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(value), item); }
  Unpacked(const Unpacked &) = delete;
  Unpacked &operator=(const Unpacked &) = delete;
};

std::optional<std::uint64_t> positive_count(const ASN1_INTEGER *count) {
  std::uint64_t value = 0;
  if (count == nullptr || ASN1_INTEGER_get_uint64(&value, count) != 1 || value == 0) return std::nullopt;
  return value;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// What scrypt asks for: N * r * p, and the memory OpenSSL fills for it
// (128 * r * (N + 2) for its table, 128 * r * p for its blocks).
std::optional<KeyDerivation> scrypt_derivation(const SCRYPT_PARAMS *p) {
  if (p == nullptr) return std::nullopt;
  auto n = positive_count(p->costParameter);
  auto r = positive_count(p->blockSize);
  auto parallel = positive_count(p->parallelizationParameter);
  if (!n || !r || !parallel) return std::nullopt;
  const std::uint64_t rows = saturating_sum(saturating_sum(*n, 2), *parallel);
  return KeyDerivation{KeyDerivation::Function::kScrypt,
                       saturating_product(saturating_product(*n, *r), *parallel),
                       saturating_product(saturating_product(128, *r), rows)};
}

// The key derivation an encrypted PKCS#8 key names, read from its
// parameters; nothing for a scheme that this decoder does not run.
std::optional<KeyDerivation> pkcs8_derivation(const X509_SIG *sig) {
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *unused = nullptr;
  X509_SIG_get0(sig, &algorithm, &unused);
  const ASN1_OBJECT *oid = nullptr;
  int type = 0;
  const void *parameters = nullptr;
  X509_ALGOR_get0(&oid, &type, &parameters, algorithm);
  if (OBJ_obj2nid(oid) != NID_pbes2) {
    // PKCS#5 v1 and PKCS#12 schemes: salt and iteration count.
    Unpacked<PBEPARAM> pbe(ASN1_ITEM_rptr(PBEPARAM), parameters, type);
    auto count = positive_count(pbe.value == nullptr ? nullptr : pbe.value->iter);
    if (!count) return std::nullopt;
    return KeyDerivation{KeyDerivation::Function::kPbe, *count, 0};
  }
  Unpacked<PBE2PARAM> pbes2(ASN1_ITEM_rptr(PBE2PARAM), parameters, type);
  if (pbes2.value == nullptr || pbes2.value->keyfunc == nullptr) return std::nullopt;
  X509_ALGOR_get0(&oid, &type, &parameters, pbes2.value->keyfunc);
  if (OBJ_obj2nid(oid) == NID_id_pbkdf2) {
    Unpacked<PBKDF2PARAM> kdf(ASN1_ITEM_rptr(PBKDF2PARAM), parameters, type);
    auto count = positive_count(kdf.value == nullptr ? nullptr : kdf.value->iter);
    if (!count) return std::nullopt;
    return KeyDerivation{KeyDerivation::Function::kPbkdf2, *count, 0};
  }
  if (OBJ_obj2nid(oid) == NID_id_scrypt) {
    Unpacked<SCRYPT_PARAMS> kdf(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameters, type);
    return scrypt_derivation(kdf.value);
  }
  return std::nullopt;
}

// The PEM block the decoder reads: the first whose BEGIN line starts a line
// and names a private key. OpenSSL is shown this block alone, so the key
// whose cost was checked is the key that is decrypted, whatever else the
// text holds.
struct PemBlock {
  std::string_view label;
  std::string_view whole;  // from the BEGIN line to the end of the END line
  std::string_view body;   // between the two
};

std::optional<PemBlock> private_key_block(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, line_end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) continue;
    const std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    if (!label.ends_with("PRIVATE KEY")) continue;
    const std::string end_line = "-----END " + std::string(label) + "-----";
    std::size_t end = text.find(end_line, line_end);
    while (end != std::string_view::npos && text[end - 1] != '\n') end = text.find(end_line, end + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::size_t after = text.find('\n', end);
    after = after == std::string_view::npos ? text.size() : after + 1;
    return PemBlock{label, text.substr(at, after - at), text.substr(line_end + 1, end - line_end - 1)};
  }
  return std::nullopt;
}

// An encrypted PKCS#8 key, decrypted here rather than by the PEM reader, so
// that its cost is checked on the very structure that is decrypted.
common::Result<KeyMaterial> decode_encrypted_pkcs8(std::string_view body, std::string_view passphrase,
                                                   const DecodeLimits &limits) {
  if (passphrase.empty() || passphrase.size() > static_cast<std::size_t>(INT32_MAX))
    return common::fail(kPrivateKeyInvalid);
  auto der = base64_decode(body);
  if (!der || der->size() > static_cast<std::size_t>(INT32_MAX)) return common::fail(kPrivateKeyInvalid);
  const unsigned char *cursor = der->data();
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
      d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der->size())), X509_SIG_free);
  if (!sig) return common::fail(kPrivateKeyInvalid);
  auto derivation = pkcs8_derivation(sig.get());
  if (!derivation || !derivation_allowed(*derivation, limits)) return common::fail(kPrivateKeyInvalid);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!info) return common::fail(kPrivateKeyInvalid);
  OpensslPtr<EVP_PKEY> pkey(EVP_PKCS82PKEY(info.get()));
  if (!pkey) return common::fail(kPrivateKeyInvalid);
  return material_from_evp(pkey.get());
}

// The passphrase goes to OpenSSL only for the legacy encryption of a PEM
// block (its DEK-Info header), whose key derivation is one MD5 round, and
// only once: no second, costlier derivation inside can be given it.
struct LegacyPassphrase {
  std::string_view passphrase;
  bool legacy_encrypted = false;
  bool given = false;
};

int legacy_passphrase_callback(char *buffer, int size, int /*rwflag*/, void *user) {
  auto *legacy = static_cast<LegacyPassphrase *>(user);
  if (!legacy->legacy_encrypted || legacy->given || legacy->passphrase.empty() ||
      legacy->passphrase.size() > static_cast<std::size_t>(size))
    return -1;
  legacy->given = true;
  std::memcpy(buffer, legacy->passphrase.data(), legacy->passphrase.size());
  return static_cast<int>(legacy->passphrase.size());
}

common::Result<KeyMaterial> decode_other_pem(const PemBlock &block, std::string_view passphrase) {
  if (block.whole.size() > static_cast<std::size_t>(INT32_MAX)) return common::fail(kPrivateKeyInvalid);
  OpensslPtr<BIO> bio(BIO_new_mem_buf(block.whole.data(), static_cast<int>(block.whole.size())));
  LegacyPassphrase legacy{passphrase, block.body.find("DEK-Info:") != std::string_view::npos};
  OpensslPtr<EVP_PKEY> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, legacy_passphrase_callback, &legacy) : nullptr);
  if (!pkey) return common::fail(kPrivateKeyInvalid);
  return material_from_evp(pkey.get());
}

}  // namespace

common::Result<KeyMaterial> decode_pem(std::string_view text, std::string_view passphrase,
                                       const DecodeLimits &limits) {
  auto block = private_key_block(text);
  if (!block) return common::fail(kPrivateKeyInvalid);
  auto key = block->label == "ENCRYPTED PRIVATE KEY" ? decode_encrypted_pkcs8(block->body, passphrase, limits)
                                                     : decode_other_pem(*block, passphrase);
  ERR_clear_error();
  return key;
}

}  // namespace keys
