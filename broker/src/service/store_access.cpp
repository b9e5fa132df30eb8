#include "service/store_access.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/work_pool.h"

namespace service {

namespace asio = boost::asio;

common::Result<store::SharedStore::Guard> store_lock_error(common::Result<store::SharedStore::Guard> locked) {
  if (!locked) return common::fail(std::string(store::kStoreUnavailable));
  return locked;
}

common::Result<store::SharedStore::Guard> lock_store(const store::SharedStore &store) {
  return store_lock_error(store.lock());
}

namespace {

// True while the stored revision is still the captured one.
bool revision_unchanged(const RevisionWatchInputs &inputs) {
  auto locked = lock_store(inputs.store);
  if (!locked) return false;
  auto current = (*locked)->current_revision(inputs.owner, inputs.id);
  return current && *current == inputs.revision;
}

}  // namespace

asio::awaitable<void> watch_credential_revision(RevisionWatchInputs inputs,
                                                std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The lock is a blocking one: it is taken on the store's pool, never on
  // the thread that runs this coroutine.
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto look = [&inputs] { return revision_unchanged(inputs); };
    if (!co_await common::run_on(common::WorkPool::store, std::move(look))) co_return;
  }
}

}  // namespace service
