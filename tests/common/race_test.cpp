/*
 * Checks that a race returns the index and value of the first branch to finish, and that a
 * deadline turns a late result into an empty optional. Losing branches are watched through a flag
 * that a guard in the coroutine's frame sets on destruction, so a test can tell that they have
 * unwound before the caller resumes. The simpler tests drive one io_context to completion on the
 * test thread; the nested deadlines run on a thread pool and report through a promise.
 */
#include "common/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

namespace common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the context until it has no work left, so operations a losing branch left behind would be
// waited for too. The restart lets the same context serve the next call, since run() leaves it
// stopped. The error is tested first because `out` is filled even when the task threw.
template <class T>
T run_on(asio::io_context &io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
  });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

asio::awaitable<int> ready(int v) { co_return v; }

asio::awaitable<int> after(std::chrono::milliseconds delay, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

// Sets a flag when its frame is destroyed, i.e. when the branch has unwound.
struct Guard {
  bool *gone;
  ~Guard() { *gone = true; }
};

// The timer never expires by itself, so only cancellation ends this branch: the wait then throws
// and destroys the guard.
asio::awaitable<int> forever(bool *gone) {
  Guard guard{gone};
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
  co_return -1;
}

asio::awaitable<int> throws() {
  throw std::runtime_error("branch failed");
  // Never reached, but it makes this a coroutine: without it the exception would leave the call
  // itself instead of the awaited branch.
  co_return 0;
}

TEST(Race, BranchesReadyTogetherWinFromARandomStart) {
  asio::io_context io;
  std::set<std::size_t> winners;
  // With equally likely starts, the chance that some branch never wins in 200 rounds is about 3 *
  // (2/3)^200, which is negligible.
  for (int i = 0; i < 200; ++i) {
    auto outcome = run_on(io, [&]() -> asio::awaitable<RaceOutcome<int>> {
      std::vector<asio::awaitable<int>> branches;
      for (int v : {10, 11, 12}) branches.push_back(ready(v));
      co_return co_await race(std::move(branches));
    }());
    EXPECT_EQ(outcome.value, 10 + static_cast<int>(outcome.index));
    winners.insert(outcome.index);
  }
  EXPECT_EQ(winners.size(), 3u);
}

TEST(Race, FirstToFinishWinsAndLosersHaveUnwoundOnReturn) {
  asio::io_context io;
  bool gone = false;
  // The coroutine uses the lambda's captures, and the lambda is a temporary. That holds because
  // run_on finishes the coroutine within this same expression.
  auto outcome = run_on(io, [&]() -> asio::awaitable<RaceOutcome<int>> {
    std::vector<asio::awaitable<int>> branches;
    branches.push_back(forever(&gone));
    branches.push_back(after(5ms, 7));
    auto r = co_await race(std::move(branches));
    EXPECT_TRUE(gone);  // checked before anything else runs
    co_return r;
  }());
  EXPECT_EQ(outcome.index, 1u);
  EXPECT_EQ(outcome.value, 7);
}

TEST(Race, WinnerExceptionReachesTheCaller) {
  asio::io_context io;
  bool gone = false;
  EXPECT_THROW(run_on(io,
                      [&]() -> asio::awaitable<RaceOutcome<int>> {
                        std::vector<asio::awaitable<int>> branches;
                        branches.push_back(forever(&gone));
                        branches.push_back(throws());
                        co_return co_await race(std::move(branches));
                      }()),
               std::runtime_error);
  // The guard exists only once the branch's body has been entered, so this also shows that the
  // waiting branch was started.
  EXPECT_TRUE(gone);
}

TEST(WithDeadline, ValueBeforeTheLimitAndNothingAfterIt) {
  asio::io_context io;
  auto quick = run_on(io, with_deadline(after(1ms, 3), 5s));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 3);

  bool gone = false;
  auto slow = run_on(io, [&]() -> asio::awaitable<std::optional<int>> {
    auto r = co_await with_deadline(forever(&gone), 20ms);
    EXPECT_TRUE(gone);
    co_return r;
  }());
  EXPECT_FALSE(slow);

  // A shared budget given as a point in time, already used up.
  const auto spent = std::chrono::steady_clock::now() - 1ms;
  EXPECT_FALSE(run_on(io, with_deadline(after(50ms, 4), spent)));
  EXPECT_EQ(run_on(io, with_deadline(ready(5), std::chrono::steady_clock::now() + 5s)), 5);
}

TEST(WithDeadline, NestedDeadlineCancelsTheInnerRaceOnAPool) {
  // An outer limit shorter than the inner one cancels the inner race, which
  // must stop its own branches before giving up.
  asio::thread_pool pool(4);
  bool gone = false;
  // Two layers of optional: an empty outer one means the outer limit struck, while an inner
  // timeout would give a filled outer one holding nothing.
  std::promise<std::optional<std::optional<int>>> done;
  asio::co_spawn(pool, with_deadline(with_deadline(forever(&gone), 10s), 20ms),
                 [&](std::exception_ptr e, std::optional<std::optional<int>> v) {
                   EXPECT_FALSE(e);
                   done.set_value(v);
                 });
  auto result = done.get_future().get();
  // Joining lets the handler and the remaining work finish before the flag is read and the
  // captured locals go away.
  pool.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(gone);
}

TEST(WithDeadline, OuterLimitAtTheInstantTheInnerRaceEndsIsSafe) {
  // The outer cancellation and the inner race's own end meet on a pool:
  // the cancellation must never reach a race that has already gone (this
  // crashed now and then when it went through co_spawn's forwarding).
  asio::thread_pool pool(4);
  constexpr int kRounds = 400;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kRounds; ++i) {
    // Delays run from 100 to 400 microseconds. The cast to milliseconds cuts them to 0, so the
    // inner task ends at about 1 ms and the outer limit falls at 1.1 to 1.4 ms.
    auto delay = std::chrono::microseconds(100 + (i % 7) * 50);
    asio::co_spawn(
        pool,
        with_deadline(
            with_deadline(after(std::chrono::duration_cast<std::chrono::milliseconds>(delay) + 1ms, i), 10s),
            delay + 1ms),
        [&](std::exception_ptr e, std::optional<std::optional<int>>) {
          EXPECT_FALSE(e);
          // Handlers run on several threads at once. The atomic increment gives 400 to just one of
          // them, so the promise is set once; a second set would throw.
          if (++finished == kRounds) all_done.set_value();
        });
  }
  all_done.get_future().get();
  pool.join();
  EXPECT_EQ(finished.load(), kRounds);
}

}  // namespace
}  // namespace common
