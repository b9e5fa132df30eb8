#pragma once
// The reply to a list request, written while its rows are opened
// (unsealed, read, checked) on the processor pool, with the pool's other
// thread helping when it is free: a user with thousands of sessions gets
// the list sooner, and a helper that is busy elsewhere (a key being
// decoded) is never waited for. Each profile is written into the reply as
// it is opened; no list of profiles is built and then written again.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/paged_bytes.h"
#include "common/result.h"
#include "common/secret.h"
#include "store/credential_store.h"

namespace service {

// Runs on a thread of the processor pool. The frame body of the Profiles
// reply in pieces (the body is their concatenation), the profiles in id
// order (the rows may come in any order), or the text of the first row (in
// that order) that does not open. A reply that would be longer than
// `max_body` bytes is refused with `too_large` instead; from the moment
// that is known, no more of it is kept (the rows are still opened, so that
// a record that does not open still fails the listing with its own text).
struct ListingReply {
  // The frame body is these pieces one after the other.
  std::vector<std::span<const std::uint8_t>> pieces;
  // Where the profiles' pieces are; wiped as it goes.
  std::vector<common::PagedBytes> texts;
};
common::Result<ListingReply> write_listing_shared(std::shared_ptr<store::CredentialProtector> protector,
                                                  std::string owner, store::ListedRows rows,
                                                  std::size_t max_body, std::string_view too_large);

}  // namespace service
