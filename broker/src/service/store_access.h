#pragma once
// The store lock as the connection handler and the dispatcher take it, and
// the watch that ends a connection when its session's credentials change.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "store/shared_store.h"

namespace service {

inline constexpr std::chrono::milliseconds kRevisionPollInterval{100};

// The locked store, or "服务存储不可用" for a lock marked as broken (which
// is already given back then).
common::Result<store::SharedStore::Guard> store_lock_error(common::Result<store::SharedStore::Guard> locked);

// Takes the lock through store_lock_error.
common::Result<store::SharedStore::Guard> lock_store(const store::SharedStore &store);

// What a watch compares against: one stored session as it was loaded.
struct RevisionWatchInputs {
  store::SharedStore store;
  std::string owner;
  std::string id;
  std::uint64_t revision = 0;
};

// Completes once the stored revision differs from the captured one, cannot
// be read, or the lock is marked as broken. The first look comes one
// interval after the start; the lock is held only around each read.
boost::asio::awaitable<void> watch_credential_revision(
    RevisionWatchInputs inputs, std::chrono::milliseconds interval = kRevisionPollInterval);

}  // namespace service
