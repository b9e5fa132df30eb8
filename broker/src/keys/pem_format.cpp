#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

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

}  // namespace

common::Result<KeyMaterial> decode_pem(std::string_view text, std::string_view passphrase) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return common::fail(kPrivateKeyInvalid);
  OpensslPtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::string_view pass = passphrase;
  OpensslPtr<EVP_PKEY> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, &pass)
                                : nullptr);
  ERR_clear_error();
  if (!pkey) return common::fail(kPrivateKeyInvalid);
  return material_from_evp(pkey.get());
}

}  // namespace keys
