#include "keys/openssl_util.h"

namespace keys {

bool decrypt_unpadded(const EVP_CIPHER *cipher, const std::uint8_t *key, const std::uint8_t *iv, Bytes data,
                      common::SecretBuffer &out) {
  OpensslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  out.resize(data.size() + EVP_MAX_BLOCK_LENGTH);
  int length = 0, final_length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(length + final_length));
  return out.size() == data.size();
}

}  // namespace keys
