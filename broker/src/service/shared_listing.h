#pragma once
// Opening a listing's rows (unsealing, reading, checking each record) on
// the processor pool, with the pool's other thread helping when it is
// free: a user with thousands of sessions gets the list sooner, and a
// helper that is busy elsewhere (a key being decoded) is never waited for.

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "protocol/records.h"
#include "store/credential_store.h"

namespace service {

// Runs on a thread of the processor pool. The profiles in row order, or
// the text of the first row (in that order) that does not open. A listing
// whose profiles are known to need more than `byte_budget` bytes once
// written (Profile::serialized_size_at_least, a comma each) is refused with
// `too_large` instead, and from the moment that is known, no more profiles
// are kept.
common::Result<std::vector<protocol::Profile>> open_listing_shared(
    std::shared_ptr<store::CredentialProtector> protector, std::string owner,
    std::vector<store::SealedRecord> rows, std::size_t byte_budget, std::string_view too_large);

}  // namespace service
