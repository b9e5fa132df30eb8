#pragma once
// Sealing with the machine's data-protection key: the store's one
// CredentialProtector.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "platform/dpapi.h"
#include "store/credential_protector.h"

namespace store {

inline constexpr char kCredentialTooLarge[] = "凭据过大";
inline constexpr char kCredentialCryptoFailed[] = "服务凭据加解密失败";

// The one data-protection call behind both directions: `protect` true seals
// (machine scope, never a prompt), false unseals. The output, plaintext or
// not, is returned in a wiping buffer; the layer's own copy is zeroed before
// it is freed. `location` is the production one unless a test moves it.
common::Result<common::SecretBuffer> dpapi_transform(std::span<const std::uint8_t> data, bool protect,
                                                     const platform::MachineKeyLocation &location = {});

class DpapiProtector final : public CredentialProtector {
 public:
  DpapiProtector() = default;
  // For tests: a machine key somewhere else than under the system root.
  explicit DpapiProtector(platform::MachineKeyLocation location) : location_(std::move(location)) {}

  common::Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) override;
  common::Result<common::SecretBuffer> unseal(std::span<const std::uint8_t> sealed) override;

 private:
  platform::MachineKeyLocation location_;
};

}  // namespace store
