#pragma once
// Owning handles for the OpenSSL objects the decoder uses, and the one
// unpadded decryption that OpenSSH and PuTTY key files share.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

#include "common/secret.h"
#include "keys/wire.h"

namespace keys {

struct OpensslFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO *b) const { BIO_free(b); }
};

template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

// Decrypts whole blocks (CBC or CTR) without padding: key files pad their
// private sections themselves. False on any failure.
bool decrypt_unpadded(const EVP_CIPHER *cipher, const std::uint8_t *key, const std::uint8_t *iv, Bytes data,
                      common::SecretBuffer &out);

}  // namespace keys
