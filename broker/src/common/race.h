#pragma once
// Races of asynchronous operations, for code that awaits (this header pulls in
// Boost.Asio: include it only where a coroutine races something).
//
//   common::race(branches)            first of N awaitables of one type; when
//                                     several are ready at one wake-up, the
//                                     winner is found by examining them in
//                                     cyclic order from a uniformly random
//                                     start, so no branch can starve another.
//   common::with_deadline(op, limit)  the operation's value, or nullopt when the
//                                     limit (a duration, or a point in time
//                                     for budgets shared by several steps)
//                                     passed first.
//
//   std::vector<boost::asio::awaitable<Event>> branches;
//   branches.push_back(next_client());
//   branches.push_back(tick());
//   auto [which, event] = co_await common::race(std::move(branches));
//
// Every branch that did not win gets terminal cancellation and the race
// returns only once each of them has finished: whatever a loser opened is
// closed by the time the caller sees the result. A value that a loser
// produced in the same instant is dropped, so race only operations whose
// result may be lost once they are abandoned (or that are idempotent to
// repeat). Cancelling the race itself cancels every branch, waits for them
// and then ends the awaiting coroutine with operation_aborted.
//
// The branches run on a strand of the caller's executor, so they need no
// locking among themselves even on a multi-thread pool.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/strand_run.h"

namespace common {

template <class T>
struct RaceOutcome {
  std::size_t index;  // position of the winning branch in the vector given to race
  T value;
};

namespace race_detail {

namespace asio = boost::asio;

template <class T>
struct State {
  State(const asio::any_io_executor &executor, std::size_t count)
      : wake(executor, asio::steady_timer::time_point::max()), tasks(count), values(count) {}

  asio::steady_timer wake;  // cancelled whenever a branch finishes
  strand_run::Tasks tasks;
  std::vector<std::optional<T>> values;
  bool aborted = false;  // the race itself was cancelled
};

inline std::size_t random_start(std::size_t count) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

template <class T>
asio::awaitable<void> keep_value(std::shared_ptr<State<T>> state, std::size_t index,
                                 asio::awaitable<T> branch) {
  state->values[index].emplace(co_await std::move(branch));
}

// Runs on the race's strand, like every branch and every touch of `state`.
template <class T>
asio::awaitable<std::optional<RaceOutcome<T>>> run(std::shared_ptr<State<T>> state,
                                                   std::vector<asio::awaitable<T>> branches, bool fair) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t count = branches.size();
  for (std::size_t i = 0; i < count; ++i)
    strand_run::spawn(executor, state, i, keep_value<T>(state, i, std::move(branches[i])));

  while (state->tasks.running == count && !state->aborted) co_await strand_run::wait_for_wake(*state);

  std::optional<std::size_t> winner;
  if (!state->aborted) {
    const std::size_t start = fair ? random_start(count) : 0;
    for (std::size_t k = 0; k < count && !winner; ++k) {
      const std::size_t j = (start + k) % count;
      if (state->tasks.finished[j]) winner = j;
    }
  }
  co_await strand_run::cancel_and_wait(*state);

  if (!winner) throw boost::system::system_error(asio::error::operation_aborted);
  if (state->tasks.errors[*winner]) std::rethrow_exception(state->tasks.errors[*winner]);
  co_return RaceOutcome<T>{*winner, std::move(*state->values[*winner])};
}

// The race runs on a strand of its own, the caller's cancellation forwarded
// to it (common/strand_run.h).
template <class T>
asio::awaitable<RaceOutcome<T>> start(std::vector<asio::awaitable<T>> branches, bool fair) {
  assert(!branches.empty());
  strand_run::Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<State<T>>(strand, branches.size());
  auto outcome =
      co_await strand_run::run_forwarding_abort(strand, state, run<T>(state, std::move(branches), fair));
  co_return std::move(*outcome);
}

template <class T>
asio::awaitable<std::optional<T>> as_present(asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

template <class T>
asio::awaitable<std::optional<T>> absent_after(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

}  // namespace race_detail

// The first of the branches to finish (see the top of this file). An empty
// vector is a programming error.
template <class T>
boost::asio::awaitable<RaceOutcome<T>> race(std::vector<boost::asio::awaitable<T>> branches) {
  return race_detail::start<T>(std::move(branches), true);
}

// The operation's value, or nullopt when `limit` (counted from this call)
// passed first; the operation is then cancelled and has finished before this
// returns. When both are ready at one wake-up the operation's value wins.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::steady_clock::duration limit) {
  std::vector<boost::asio::awaitable<std::optional<T>>> branches;
  branches.push_back(race_detail::as_present<T>(std::move(operation)));
  branches.push_back(race_detail::absent_after<T>(limit));
  auto outcome = co_await race_detail::start<std::optional<T>>(std::move(branches), false);
  co_return std::move(outcome.value);
}

// The same with a point in time, for steps that share one budget; a point
// already passed still lets an operation that is ready at once win.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return with_deadline(std::move(operation), std::max(left, std::chrono::steady_clock::duration::zero()));
}

}  // namespace common
