#include "update/staging_permit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace update {

namespace asio = boost::asio;

// A waiter is woken through a thread-safe channel with room for one
// signal, so a give-back that comes before the waiter sleeps is not lost.
struct StagingPermit::Waiter {
  explicit Waiter(const asio::any_io_executor &executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

std::optional<StagingPermit::Guard> StagingPermit::try_take() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

asio::awaitable<StagingPermit::Guard> StagingPermit::take() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Waiter>(executor);
    {
      std::lock_guard lock(mutex_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(waiter);
    }
    // Every waiter is woken at a give-back and tries again; one that was
    // abandoned meanwhile simply never takes the permit.
    (void)co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void StagingPermit::give_back() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    woken.swap(waiters_);
  }
  for (auto &waiter : woken) waiter->wake.try_send(boost::system::error_code{});
}

StagingPermit &UPDATE_STAGING_PERMIT() {
  static StagingPermit permit;
  return permit;
}

}  // namespace update
