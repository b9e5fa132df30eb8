/*
 * Keeps one shared State per spawned coroutine. The running side sets `finished`, and the owning
 * side reads it to drop, abort or wait for tasks. Since the coroutine's handlers and posted aborts
 * hold the State too, it can outlive the set. A stop needs abort_all before wait_all, which
 * cancels nothing itself.
 */
#include "service/connection_tasks.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace service {

namespace asio = boost::asio;

struct ConnectionTasks::State {
  // blocking.never keeps the pool from running the first steps inside spawn; the plain executor
  // may do so when the caller is already on a pool thread.
  State(const asio::any_io_executor &pool, std::string owner, Start start)
      : strand(asio::make_strand(
            start == Start::Here ? pool : asio::require(pool, asio::execution::blocking.never))),
        owner(std::move(owner)) {}
  asio::strand<asio::any_io_executor> strand;
  const std::string owner;
  // Emitted on the task's strand only, where the task itself runs.
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
};

ConnectionTasks::ConnectionTasks(asio::any_io_executor pool) : pool_(std::move(pool)) {}

ConnectionTasks::~ConnectionTasks() { abort_all(); }

void ConnectionTasks::spawn(Task task, std::string owner, Start start) {
  auto state = std::make_shared<State>(pool_, std::move(owner), start);
  // The end is reported as soon as the task's own steps are done, not only
  // once the run time has let go of it: its client may already be back.
  auto run = [task = std::move(task), state]() -> asio::awaitable<void> {
    co_await task();
    state->finished.store(true);
  };
  // The completion handler holds the State because the slot belongs to its signal. It also sets
  // the flag when the task threw and the store in `run` was skipped.
  asio::co_spawn(state->strand, std::move(run),
                 asio::bind_cancellation_slot(state->cancel.slot(),
                                              [state](std::exception_ptr) { state->finished.store(true); }));
  tasks_.push_back(std::move(state));
}

void ConnectionTasks::remove_finished() {
  std::erase_if(tasks_, [](const std::shared_ptr<State> &s) { return s->finished.load(); });
}

std::size_t ConnectionTasks::count_owned() const {
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto &s) { return !s->owner.empty(); }));
}

// For owners "", "u1", "u1" and "u2", count_owned gives 3 and "u1" here gives 2. Finished tasks
// count until remove_finished runs.
std::size_t ConnectionTasks::count_owned_by(std::string_view owner) const {
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [&](const auto &s) { return s->owner == owner; }));
}

void ConnectionTasks::abort_all() {
  for (const auto &state : tasks_) {
    if (state->finished.load()) continue;
    // Posted because a cancellation signal is not thread-safe and the task may be running on its
    // strand now.
    asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  }
}

asio::awaitable<void> ConnectionTasks::wait_all(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    remove_finished();
    if (tasks_.empty()) co_return;
    timer.expires_after(interval);
    // as_tuple returns a timer error as a value, dropped here, instead of throwing it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace service
