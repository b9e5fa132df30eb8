/*
 * Hands out the store behind a mutex, one Guard at a time, and refuses it once it is marked
 * broken.
 */
#include "store/shared_store.h"

namespace store {

SharedStore::Guard::~Guard() {
  if (state_ == nullptr) return;
  // An exception leaving the guarded scope may have left work half done, so later locks are
  // refused.
  if (std::uncaught_exceptions() > exceptions_ || state_->store.connection_unsound()) state_->broken = true;
}

common::Result<SharedStore::Guard> SharedStore::lock() const {
  std::unique_lock lock(state_->mutex);
  // Checked under the mutex, so a failure marked by the previous holder is seen.
  if (state_->broken) return common::fail(std::string(kStoreUnavailable));
  return Guard(state_, std::move(lock));
}

std::optional<common::Result<SharedStore::Guard>> SharedStore::try_lock() const {
  std::unique_lock lock(state_->mutex, std::try_to_lock);
  // No value means the mutex is busy; a broken store is an error inside the optional.
  if (!lock.owns_lock()) return std::nullopt;
  if (state_->broken) return common::Result<Guard>(common::fail(std::string(kStoreUnavailable)));
  return common::Result<Guard>(Guard(state_, std::move(lock)));
}

void SharedStore::mark_broken() const {
  std::lock_guard lock(state_->mutex);
  state_->broken = true;
}

bool SharedStore::is_broken() const { return state_->broken.load(); }

SharedStore into_shared(CredentialStore store) { return SharedStore(std::move(store)); }

}  // namespace store
