/*
 * Seals and unseals bytes through the platform's data-protection call. Both DpapiProtector methods
 * pass their key location to dpapi_transform, which returns a SecretBuffer either way; seal then
 * copies the result into a plain vector, since sealed bytes need no wiping.
 */
#include "store/dpapi_protector.h"

#include <limits>

namespace store {

common::Result<common::SecretBuffer> dpapi_transform(std::span<const std::uint8_t> data, bool protect,
                                                     const platform::MachineKeyLocation &location) {
  // A data blob's length is a 32-bit count.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return common::fail(kCredentialTooLarge);
  // The size check above keeps this cast from truncating. DataBlob has a non-const pointer because
  // it also describes output, hence the const_cast.
  const platform::DataBlob input{static_cast<std::uint32_t>(data.size()),
                                 const_cast<std::uint8_t *>(data.data())};
  platform::DataBlob output;
  const bool done =
      protect ? platform::crypt_protect_data(
                    input, platform::CRYPTPROTECT_UI_FORBIDDEN | platform::CRYPTPROTECT_LOCAL_MACHINE,
                    &output, location)
              : platform::crypt_unprotect_data(input, platform::CRYPTPROTECT_UI_FORBIDDEN, &output, location);
  if (!done) return common::fail(kCredentialCryptoFailed);
  common::SecretBuffer result;
  common::append_raw(result, output.data, output.size);
  // Must stay between the copy and the free: earlier it would erase the result, later it would
  // write to released memory.
  common::wipe_memory(output.data, output.size);
  platform::local_free(output.data);
  return result;
}

common::Result<std::vector<std::uint8_t>> DpapiProtector::seal(std::span<const std::uint8_t> plaintext) {
  auto sealed = dpapi_transform(plaintext, true, location_);
  if (!sealed) return std::move(sealed).take_error();
  return std::vector<std::uint8_t>(sealed->begin(), sealed->end());
}

common::Result<common::SecretBuffer> DpapiProtector::unseal(std::span<const std::uint8_t> sealed) {
  return dpapi_transform(sealed, false, location_);
}

}  // namespace store
