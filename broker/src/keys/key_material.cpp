#include "keys/key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

#include "keys/openssl_util.h"
#include "keys/private_key.h"

namespace keys {
namespace {

struct CurveInfo {
  const char *ssh_name;
  const char *openssl_name;
  std::size_t field_bytes;
};

constexpr CurveInfo kCurves[] = {
    {"nistp256", "prime256v1", 32},
    {"nistp384", "secp384r1", 48},
    {"nistp521", "secp521r1", 66},
};

const CurveInfo *curve_by_ssh_name(std::string_view name) {
  for (const auto &c : kCurves) {
    if (name == c.ssh_name) return &c;
  }
  return nullptr;
}

const CurveInfo *curve_by_openssl_name(std::string_view name) {
  for (const auto &c : kCurves) {
    if (name == c.openssl_name) return &c;
  }
  // OpenSSL reports the NIST names for some encodings of the same curves.
  if (name == "P-256") return &kCurves[0];
  if (name == "P-384") return &kCurves[1];
  if (name == "P-521") return &kCurves[2];
  return nullptr;
}

common::Error invalid() { return common::fail(kPrivateKeyInvalid); }

struct BnFree {
  void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
using Pkey = OpensslPtr<EVP_PKEY>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  // The builder's block holds the private numbers: wipe them before freeing.
  void operator()(OSSL_PARAM *params) const {
    for (OSSL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
      if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
  }
};

Bn to_bn(const common::SecretBuffer &bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

common::SecretBuffer from_bn(const BIGNUM *bn) {
  common::SecretBuffer out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

void assign(common::SecretBuffer &to, Bytes from) { to.assign(from.begin(), from.end()); }

// Makes the RSA components canonical: n must be p*q, and the CRT coefficient
// is recomputed so that a damaged one in the file cannot slip through.
common::Status complete_rsa(KeyMaterial &key, const KeyLimits &limits) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn n = to_bn(key.n), p = to_bn(key.p), q = to_bn(key.q);
  Bn product(BN_new()), iqmp(BN_new());
  if (!ctx || !n || !p || !q || !product || !iqmp) return invalid();
  if (static_cast<std::size_t>(BN_num_bits(n.get())) > limits.max_rsa_bits || BN_is_zero(p.get()) ||
      BN_is_zero(q.get())) {
    return invalid();
  }
  if (!BN_mul(product.get(), p.get(), q.get(), ctx.get()) || BN_cmp(product.get(), n.get()) != 0) {
    return invalid();
  }
  if (!BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get())) return invalid();
  key.iqmp = from_bn(iqmp.get());
  return common::ok();
}

// OpenSSL wants the CRT exponents as well; they follow from d, p and q.
bool push_rsa_private(OSSL_PARAM_BLD *bld, const KeyMaterial &key, std::vector<Bn> &keep) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn d = to_bn(key.d), p = to_bn(key.p), q = to_bn(key.q), iqmp = to_bn(key.iqmp);
  Bn pm1(BN_dup(p.get())), qm1(BN_dup(q.get())), dmp1(BN_new()), dmq1(BN_new());
  if (!ctx || !d || !p || !q || !iqmp || !pm1 || !qm1 || !dmp1 || !dmq1) return false;
  if (!BN_sub_word(pm1.get(), 1) || !BN_sub_word(qm1.get(), 1) ||
      !BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get())) {
    return false;
  }
  const bool pushed = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  for (Bn *bn : {&d, &p, &q, &iqmp, &dmp1, &dmq1}) keep.push_back(std::move(*bn));
  return pushed;
}

// Builds an OpenSSL key from the components: the whole key pair, or only
// the public half.
Pkey build_pkey(const KeyMaterial &key, bool with_private) {
  if (key.type == KeyType::Ed25519) {
    if (with_private) {
      return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
    }
    return Pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  std::vector<Bn> keep;  // the numbers must outlive the builder's use of them
  const char *type = nullptr;
  if (key.type == KeyType::Rsa) {
    type = "RSA";
    Bn n = to_bn(key.n), e = to_bn(key.e);
    if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
      return nullptr;
    }
    keep.push_back(std::move(n));
    keep.push_back(std::move(e));
    if (with_private && !push_rsa_private(bld.get(), key, keep)) return nullptr;
  } else {
    type = "EC";
    const CurveInfo *curve = curve_by_ssh_name(key.curve);
    if (curve == nullptr ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->openssl_name, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                          key.point.size())) {
      return nullptr;
    }
    if (with_private) {
      Bn scalar = to_bn(key.scalar);
      if (!scalar || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()))
        return nullptr;
      keep.push_back(std::move(scalar));
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  OpensslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY *out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &out, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0) {
    return nullptr;
  }
  return Pkey(out);
}

bool sign_and_verify(EVP_PKEY *private_key, EVP_PKEY *public_key, bool with_digest) {
  std::uint8_t message[32];
  randombytes_buf(message, sizeof message);
  const EVP_MD *md = with_digest ? EVP_sha256() : nullptr;
  OpensslPtr<EVP_MD_CTX> sign(EVP_MD_CTX_new()), verify(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!sign || !verify || EVP_DigestSignInit(sign.get(), nullptr, md, nullptr, private_key) <= 0 ||
      EVP_DigestSign(sign.get(), nullptr, &length, message, sizeof message) <= 0) {
    return false;
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_DigestSign(sign.get(), signature.data(), &length, message, sizeof message) <= 0) return false;
  return EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, public_key) > 0 &&
         EVP_DigestVerify(verify.get(), signature.data(), length, message, sizeof message) == 1;
}

common::Result<common::SecretBuffer> bn_param(EVP_PKEY *pkey, const char *name) {
  BIGNUM *raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) <= 0) return invalid();
  Bn bn(raw);
  return from_bn(bn.get());
}

common::Status rsa_from_evp(EVP_PKEY *pkey, KeyMaterial &key) {
  BIGNUM *third = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) > 0) {
    BN_clear_free(third);
    return invalid();  // SSH has no form for multi-prime RSA
  }
  ERR_clear_error();
  const std::pair<common::SecretBuffer *, const char *> fields[] = {
      {&key.n, OSSL_PKEY_PARAM_RSA_N},       {&key.e, OSSL_PKEY_PARAM_RSA_E},
      {&key.d, OSSL_PKEY_PARAM_RSA_D},       {&key.p, OSSL_PKEY_PARAM_RSA_FACTOR1},
      {&key.q, OSSL_PKEY_PARAM_RSA_FACTOR2}, {&key.iqmp, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  for (const auto &[field, name] : fields) {
    auto value = bn_param(pkey, name);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  return common::ok();
}

common::Status ec_from_evp(EVP_PKEY *pkey, KeyMaterial &key) {
  char group[64] = {};
  std::size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) <=
      0) {
    return invalid();  // explicit curve parameters have no SSH name
  }
  const CurveInfo *curve = curve_by_openssl_name(std::string_view(group, group_length));
  if (curve == nullptr) return invalid();
  key.curve = curve->ssh_name;
  if (EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) <= 0) {
    return invalid();
  }
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) <= 0)
    return invalid();
  key.point.resize(length);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, key.point.data(), key.point.size(),
                                      &length) <= 0) {
    return invalid();
  }
  key.point.resize(length);
  auto scalar = bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!scalar) return std::move(scalar).take_error();
  key.scalar = std::move(*scalar);
  return common::ok();
}

common::Status ed25519_from_evp(EVP_PKEY *pkey, KeyMaterial &key) {
  std::size_t length = 32;
  key.seed.resize(32);
  key.public_key.resize(32);
  if (EVP_PKEY_get_raw_private_key(pkey, key.seed.data(), &length) <= 0 || length != 32) return invalid();
  length = 32;
  if (EVP_PKEY_get_raw_public_key(pkey, key.public_key.data(), &length) <= 0 || length != 32)
    return invalid();
  return common::ok();
}

}  // namespace

std::string algorithm_name(const KeyMaterial &key) {
  switch (key.type) {
    case KeyType::Rsa:
      return "ssh-rsa";
    case KeyType::Ecdsa:
      return "ecdsa-sha2-" + key.curve;
    case KeyType::Ed25519:
      break;
  }
  return "ssh-ed25519";
}

std::optional<KeyMaterial> material_for_algorithm(std::string_view name) {
  KeyMaterial key;
  if (name == "ssh-rsa") {
    key.type = KeyType::Rsa;
  } else if (name == "ssh-ed25519") {
    key.type = KeyType::Ed25519;
  } else if (name.starts_with("ecdsa-sha2-") && curve_by_ssh_name(name.substr(11)) != nullptr) {
    key.type = KeyType::Ecdsa;
    key.curve = std::string(name.substr(11));
  } else {
    return std::nullopt;
  }
  return key;
}

common::SecretBuffer public_blob(const KeyMaterial &key) {
  WireWriter out;
  out.string(algorithm_name(key));
  switch (key.type) {
    case KeyType::Rsa:
      out.mpint(key.e);
      out.mpint(key.n);
      break;
    case KeyType::Ecdsa:
      out.string(key.curve);
      out.string(key.point);
      break;
    case KeyType::Ed25519:
      out.string(key.public_key);
      break;
  }
  return std::move(out.buffer());
}

void write_private_fields(const KeyMaterial &key, WireWriter &out) {
  switch (key.type) {
    case KeyType::Rsa:
      for (const auto *field : {&key.n, &key.e, &key.d, &key.iqmp, &key.p, &key.q}) out.mpint(*field);
      break;
    case KeyType::Ecdsa:
      out.string(key.curve);
      out.string(key.point);
      out.mpint(key.scalar);
      break;
    case KeyType::Ed25519: {
      out.string(key.public_key);
      common::SecretBuffer secret(key.seed);
      secret.insert(secret.end(), key.public_key.begin(), key.public_key.end());
      out.string(secret);
      break;
    }
  }
}

bool read_private_fields(WireReader &in, KeyMaterial &key) {
  switch (key.type) {
    case KeyType::Rsa:
      for (auto *field : {&key.n, &key.e, &key.d, &key.iqmp, &key.p, &key.q}) {
        auto value = in.mpint();
        if (!value) return false;
        assign(*field, *value);
      }
      return true;
    case KeyType::Ecdsa: {
      auto curve = in.string();
      auto point = in.string();
      auto scalar = in.mpint();
      if (!curve || !point || !scalar || as_text(*curve) != key.curve) return false;
      assign(key.point, *point);
      assign(key.scalar, *scalar);
      return true;
    }
    case KeyType::Ed25519: {
      auto pk = in.string();
      auto sk = in.string();
      if (!pk || !sk || pk->size() != 32 || sk->size() != 64) return false;
      // The secret half repeats the public key after the seed.
      if (sodium_memcmp(sk->data() + 32, pk->data(), 32) != 0) return false;
      assign(key.public_key, *pk);
      assign(key.seed, sk->first(32));
      return true;
    }
  }
  return false;
}

common::Status check_key_pair(KeyMaterial &key, const KeyLimits &limits) {
  switch (key.type) {
    case KeyType::Rsa:
      if (key.n.empty() || key.e.empty() || key.d.empty() || key.p.empty() || key.q.empty()) return invalid();
      VARKO_TRY(complete_rsa(key, limits));
      break;
    case KeyType::Ecdsa: {
      const CurveInfo *curve = curve_by_ssh_name(key.curve);
      if (curve == nullptr || key.point.size() != 1 + 2 * curve->field_bytes || key.point[0] != 0x04 ||
          key.scalar.empty() || key.scalar.size() > curve->field_bytes) {
        return invalid();
      }
      break;
    }
    case KeyType::Ed25519:
      if (key.seed.size() != 32 || key.public_key.size() != 32) return invalid();
      break;
  }
  Pkey private_key = build_pkey(key, true);
  Pkey public_key = build_pkey(key, false);
  const bool ok = private_key && public_key &&
                  sign_and_verify(private_key.get(), public_key.get(), key.type != KeyType::Ed25519);
  ERR_clear_error();
  if (!ok) return invalid();
  return common::ok();
}

common::Result<KeyMaterial> material_from_evp(EVP_PKEY *pkey) {
  KeyMaterial key;
  common::Status status = invalid();
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    key.type = KeyType::Rsa;
    status = rsa_from_evp(pkey, key);
  } else if (EVP_PKEY_is_a(pkey, "EC")) {
    key.type = KeyType::Ecdsa;
    status = ec_from_evp(pkey, key);
  } else if (EVP_PKEY_is_a(pkey, "ED25519")) {
    key.type = KeyType::Ed25519;
    status = ed25519_from_evp(pkey, key);
  }
  ERR_clear_error();
  if (!status) return std::move(status).take_error();
  return key;
}

}  // namespace keys
