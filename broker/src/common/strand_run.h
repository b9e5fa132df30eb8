#pragma once
// What the helpers that run several operations of one caller together share
// (common/race.h, common/in_order.h): the operations run on a strand of
// their own beside a state that only that strand touches; whoever waits on
// the state sleeps on its `wake` timer, which every finishing operation
// cancels; and the caller's own cancellation reaches the state as its
// `aborted` flag. A State has `boost::asio::steady_timer wake` (made on the
// strand) and `bool aborted`.
//
// Include only where a coroutine awaits such a helper (pulls in Boost.Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace common::strand_run {

namespace asio = boost::asio;

using Strand = asio::strand<asio::any_io_executor>;

// Sleeps until one of the operations (or the caller's cancellation) cancels
// the state's timer.
template <class State>
asio::awaitable<void> wait_for_wake(State &state) {
  state.wake.expires_at(asio::steady_timer::time_point::max());
  co_await state.wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The operations started on the strand, each with a cancellation signal of
// its own. A State keeps them as its member `tasks`.
struct Tasks {
  explicit Tasks(std::size_t count)
      : signals(new asio::cancellation_signal[count]),
        errors(count),
        finished(count, false),
        running(count) {}

  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<std::exception_ptr> errors;  // what each one threw, if anything
  std::vector<bool> finished;
  std::size_t running;
};

// Starts operation `index` on the strand the caller runs on; its end is
// noted in the state's tasks and wakes whoever waits.
template <class State>
void spawn(const asio::any_io_executor &strand, const std::shared_ptr<State> &state, std::size_t index,
           asio::awaitable<void> operation) {
  asio::co_spawn(strand, std::move(operation),
                 asio::bind_cancellation_slot(state->tasks.signals[index].slot(),
                                              [state, index](std::exception_ptr error) {
                                                state->tasks.errors[index] = error;
                                                state->tasks.finished[index] = true;
                                                --state->tasks.running;
                                                state->wake.cancel();
                                              }));
}

// Cancels (terminal) every operation still running and returns once each
// of them has unwound: whatever they opened is closed by then.
template <class State>
asio::awaitable<void> cancel_and_wait(State &state) {
  for (std::size_t i = 0; i < state.tasks.finished.size(); ++i) {
    if (!state.tasks.finished[i]) state.tasks.signals[i].emit(asio::cancellation_type::terminal);
  }
  while (state.tasks.running > 0) co_await wait_for_wake(state);
}

// Runs `body` on `strand` and gives back its value (or rethrows what it
// threw). A cancellation of the awaiting coroutine reaches the body through
// the shared state, posted to that strand: the co_spawn of this Boost
// version would forward it through a pointer into its own completion state,
// which may already be gone when the body has just finished on the strand.
// The body's value must be default-constructible (co_spawn makes one first):
// wrap it in std::optional when it is not.
template <class T, class State>
asio::awaitable<T> run_forwarding_abort(Strand strand, std::shared_ptr<State> state,
                                        asio::awaitable<T> body) {
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([state, strand](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::dispatch(strand, [state] {
        state->aborted = true;
        state->wake.cancel();
      });
    });
  }
  auto outcome = co_await asio::co_spawn(
      strand, std::move(body), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return outcome;
}

}  // namespace common::strand_run
