#pragma once
// A fixed number of permits shared by coroutines on any threads, handed out
// in the order they were asked for: a caller that holds many cannot keep
// another from getting the next one that is given back. A guard gives a
// permit back on every path, also when its holder is abandoned; a caller
// abandoned while it waits leaves the queue (and passes on a permit that
// reached it in that instant).
//
// Include only where a coroutine awaits a permit (pulls in Boost.Asio).

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

class AsyncPermits {
  struct GiveBack {
    void operator()(AsyncPermits *permits) const { permits->give_back(); }
  };

 public:
  // One permit held, given back when the guard goes.
  using Guard = std::unique_ptr<AsyncPermits, GiveBack>;

  explicit AsyncPermits(std::size_t count) : free_(count) {}
  AsyncPermits(const AsyncPermits &) = delete;
  AsyncPermits &operator=(const AsyncPermits &) = delete;

  // Waits for a permit, behind everyone who asked before.
  boost::asio::awaitable<Guard> take();
  // Permits not held by anyone now.
  std::size_t available();

 private:
  struct Waiter;
  struct Leave;
  void give_back();
  void leave(const std::shared_ptr<Waiter> &waiter);

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A waiter is woken through a thread-safe channel with room for one signal,
// so a permit handed over before the waiter sleeps is not lost.
struct AsyncPermits::Waiter {
  explicit Waiter(const boost::asio::any_io_executor &executor) : wake(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // under the permits' mutex
};

// Leaves the queue when the wait ends without the permit (cancelled, or the
// waiting frame destroyed).
struct AsyncPermits::Leave {
  AsyncPermits &permits;
  std::shared_ptr<Waiter> waiter;
  bool done = false;
  ~Leave() {
    if (!done) permits.leave(waiter);
  }
};

inline boost::asio::awaitable<AsyncPermits::Guard> AsyncPermits::take() {
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      co_return Guard(this);
    }
    waiters_.push_back(waiter);
  }
  Leave leave{*this, waiter};
  co_await waiter->wake.async_receive(boost::asio::use_awaitable);
  leave.done = true;
  co_return Guard(this);
}

inline std::size_t AsyncPermits::available() {
  std::lock_guard lock(mutex_);
  return free_;
}

// A permit given back goes straight to the first waiter, so nobody who
// asked later can take it first.
inline void AsyncPermits::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake.try_send(boost::system::error_code{});
}

inline void AsyncPermits::leave(const std::shared_ptr<Waiter> &waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      return;
    }
  }
  give_back();  // it reached this waiter as it gave up: the next one gets it
}

}  // namespace common
