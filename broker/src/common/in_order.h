#pragma once
// Work over a list, several items at a time, answered in the list's order
// (this header pulls in Boost.Asio: include it only where a coroutine
// awaits it).
//
//   auto one = [&](std::size_t i) { return review_ticket(store, tickets[i]); };
//   auto reviews = co_await common::all_in_order<protocol::Review>(tickets.size(), 16, one);
//
// work(i) is awaited for every index, at most `width` at once, the indices
// taken in order. The answer is every value in index order, or the failure
// of the lowest index that failed: the answer that going through the list
// one item after another, stopping at the first failure, would give, also
// when a later item fails sooner than an earlier one. It is given as soon as
// it is settled: once an index has failed and every index before it has its
// value, nothing further is started, and the work still running (on later
// indices only) is cancelled and has unwound before this returns.
//
// The work runs on a strand of the caller's executor, so the items need no
// locking among themselves. An exception of the work ends the rest the same
// way and then reaches the caller. Cancelling the caller cancels all the
// work, waits for it, then ends the caller with operation_aborted. `work`
// must stay usable until this returns (it is kept in this call's frame).

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/strand_run.h"

namespace common {

namespace in_order_detail {

namespace asio = boost::asio;

template <class T>
struct State {
  State(const asio::any_io_executor &executor, std::size_t count, std::size_t workers)
      : wake(executor, asio::steady_timer::time_point::max()),
        tasks(workers),
        values(count),
        first_failure(count) {}

  // Whether a worker takes another index.
  bool more() const { return !stopping && next < first_failure; }
  // Every index before the first failure has its value: nothing that still
  // runs can change the answer.
  bool settled() const {
    if (first_failure == values.size()) return false;
    return std::all_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(first_failure),
                       [](const auto &value) { return value.has_value(); });
  }
  // What a worker threw first, if any.
  std::exception_ptr first_thrown() const {
    for (const auto &error : tasks.errors) {
      if (error) return error;
    }
    return nullptr;
  }

  asio::steady_timer wake;  // cancelled whenever an item or a worker finishes
  strand_run::Tasks tasks;  // one per worker
  std::vector<std::optional<Result<T>>> values;
  std::size_t next = 0;
  std::size_t first_failure;  // the count while nothing failed
  bool stopping = false;      // settled: the workers take nothing more
  bool aborted = false;       // the caller was cancelled
};

// One of the workers: takes the next index while there is one worth taking.
template <class T, class Work>
asio::awaitable<void> worker(std::shared_ptr<State<T>> state, Work &work) {
  while (state->more()) {
    const std::size_t index = state->next++;
    Result<T> value = co_await work(index);
    if (!value && index < state->first_failure) state->first_failure = index;
    state->values[index].emplace(std::move(value));
    state->wake.cancel();
  }
}

// Runs on the strand, like every worker and every touch of `state`.
template <class T, class Work>
asio::awaitable<std::optional<Result<std::vector<T>>>> run(std::shared_ptr<State<T>> state, Work &work) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t w = 0; w < state->tasks.finished.size(); ++w)
    strand_run::spawn(executor, state, w, worker<T>(state, work));

  while (state->tasks.running > 0 && !state->aborted && !state->settled() && !state->first_thrown())
    co_await strand_run::wait_for_wake(*state);
  // What a worker threw before the rest was cancelled; what the cancelled
  // ones throw while they unwind is theirs alone.
  const std::exception_ptr thrown = state->first_thrown();
  state->stopping = true;
  co_await strand_run::cancel_and_wait(*state);

  if (state->aborted) throw boost::system::system_error(asio::error::operation_aborted);
  if (thrown) std::rethrow_exception(thrown);
  if (state->first_failure < state->values.size())
    co_return Result<std::vector<T>>(std::move(*state->values[state->first_failure]).take_error());
  std::vector<T> all;
  all.reserve(state->values.size());
  for (auto &value : state->values) all.push_back(std::move(**value));
  co_return Result<std::vector<T>>(std::move(all));
}

}  // namespace in_order_detail

template <class T, class Work>
boost::asio::awaitable<Result<std::vector<T>>> all_in_order(std::size_t count, std::size_t width, Work work) {
  namespace asio = boost::asio;
  if (count == 0) co_return std::vector<T>{};
  strand_run::Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  const std::size_t workers = std::clamp<std::size_t>(width, 1, count);
  auto state = std::make_shared<in_order_detail::State<T>>(strand, count, workers);
  auto outcome =
      co_await strand_run::run_forwarding_abort(strand, state, in_order_detail::run<T>(state, work));
  co_return std::move(*outcome);
}

}  // namespace common
