#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "keys/formats.h"
#include "keys/openssl_util.h"

namespace keys {
namespace {

// OpenSSL asks for a passphrase only for an encrypted key. An empty one
// means the caller has none: refuse instead of trying the empty text, and
// never let OpenSSL fall back to asking on the terminal.
int passphrase_callback(char *buffer, int size, int /*rwflag*/, void *user) {
  const auto *passphrase = static_cast<const std::string_view *>(user);
  if (passphrase->empty() || passphrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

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

bool iterations_within(const ASN1_INTEGER *iterations, const DecodeLimits &limits) {
  std::uint64_t count = 0;
  return iterations != nullptr && ASN1_INTEGER_get_uint64(&count, iterations) == 1 && count > 0 &&
         count <= limits.max_pbkdf2_iterations;
}

bool scrypt_within(const SCRYPT_PARAMS *p, const DecodeLimits &limits) {
  std::uint64_t n = 0, r = 0, parallel = 0;
  if (p == nullptr || ASN1_INTEGER_get_uint64(&n, p->costParameter) != 1 ||
      ASN1_INTEGER_get_uint64(&r, p->blockSize) != 1 ||
      ASN1_INTEGER_get_uint64(&parallel, p->parallelizationParameter) != 1) {
    return false;
  }
  // Each factor is bounded first so that the product cannot overflow.
  const std::uint64_t cap = limits.max_scrypt_work;
  return n <= cap && r <= cap && parallel <= cap && n * r <= cap && n * r * parallel <= cap;
}

// An encrypted PKCS#8 key names its own key-derivation cost; OpenSSL would
// spend whatever it asks for. Read the parameters first and refuse a cost
// beyond the limits. Other PEM forms derive their keys cheaply.
bool pkcs8_cost_within(std::string_view text, const DecodeLimits &limits) {
  auto body = pem_body(text, "ENCRYPTED PRIVATE KEY");
  if (!body) return true;
  auto der = base64_decode(*body);
  if (!der) return false;
  const unsigned char *cursor = der->data();
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
      d2i_X509_SIG(nullptr, &cursor, static_cast<long>(der->size())), X509_SIG_free);
  if (!sig) return false;
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *unused = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &unused);
  const ASN1_OBJECT *oid = nullptr;
  int type = 0;
  const void *parameters = nullptr;
  X509_ALGOR_get0(&oid, &type, &parameters, algorithm);
  if (OBJ_obj2nid(oid) != NID_pbes2) {
    // PKCS#5 v1 and PKCS#12 schemes: salt and iteration count.
    Unpacked<PBEPARAM> pbe(ASN1_ITEM_rptr(PBEPARAM), parameters, type);
    return pbe.value != nullptr && iterations_within(pbe.value->iter, limits);
  }
  Unpacked<PBE2PARAM> pbes2(ASN1_ITEM_rptr(PBE2PARAM), parameters, type);
  if (pbes2.value == nullptr || pbes2.value->keyfunc == nullptr) return false;
  X509_ALGOR_get0(&oid, &type, &parameters, pbes2.value->keyfunc);
  if (OBJ_obj2nid(oid) == NID_id_pbkdf2) {
    Unpacked<PBKDF2PARAM> kdf(ASN1_ITEM_rptr(PBKDF2PARAM), parameters, type);
    return kdf.value != nullptr && iterations_within(kdf.value->iter, limits);
  }
  if (OBJ_obj2nid(oid) == NID_id_scrypt) {
    Unpacked<SCRYPT_PARAMS> kdf(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameters, type);
    return scrypt_within(kdf.value, limits);
  }
  return false;
}

}  // namespace

common::Result<KeyMaterial> decode_pem(std::string_view text, std::string_view passphrase,
                                       const DecodeLimits &limits) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return common::fail(kPrivateKeyInvalid);
  const bool within = pkcs8_cost_within(text, limits);
  ERR_clear_error();
  if (!within) return common::fail(kPrivateKeyInvalid);
  OpensslPtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::string_view pass = passphrase;
  OpensslPtr<EVP_PKEY> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &pass)
                                : nullptr);
  ERR_clear_error();
  if (!pkey) return common::fail(kPrivateKeyInvalid);
  return material_from_evp(pkey.get());
}

}  // namespace keys
