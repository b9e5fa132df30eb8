#pragma once
// The sealing interface the credential store owns: every record is sealed
// before it reaches the database and unsealed after it is read back.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace store {

class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  // Sealed bytes are not secret: an ordinary buffer.
  virtual common::Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext) = 0;
  // The plaintext lives in a wiping buffer.
  virtual common::Result<common::SecretBuffer> unseal(std::span<const std::uint8_t> sealed) = 0;
};

}  // namespace store
