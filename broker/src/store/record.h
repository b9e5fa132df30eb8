#pragma once
// The plaintext of one sealed credential: whose it is, the session, and its
// secrets. It is written as compact JSON and read by the same rules as the
// records inside pipe messages.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "protocol/records.h"

namespace store {

struct Record {
  std::string owner;  // the owning Windows user's SID text
  protocol::Profile profile;
  protocol::Secrets secrets;  // wiped when the record is released

  // Appends the record's JSON ("owner", "profile", "secrets" in this order).
  void serialize(common::SecretBuffer &out) const;
  // Reads an unsealed plaintext. The failure text is internal only: the
  // store reports every failure with its own text.
  static common::Result<Record> deserialize(std::span<const std::uint8_t> plaintext);

  friend bool operator==(const Record &, const Record &) = default;
};

}  // namespace store
