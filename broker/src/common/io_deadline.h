#pragma once
// One time limit over a run of waits on one I/O object (a socket), for
// code that tries each read or write without waiting first and waits only
// when it would block. The first wait arms a single timer that cancels the
// object once the limit has passed; a run that never waits costs no timer.
// Cheaper than a race per step (see race.h), with the same outcome for
// steps whose only waits are on the object: a wait that would outlast the
// limit ends with operation_aborted and `passed()` says why.
//
//   common::IoDeadline deadline(executor, socket, limit);
//   while (...) {
//     if (!deadline.before_wait()) return timeout;
//     co_await socket.async_wait(...);
//   }
//
// The executor must be the one the waiting coroutine runs on (its strand),
// so that the cancel never overlaps the coroutine's own use of the object.
// Include only where a coroutine waits (pulls in Boost.Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace common {

template <class IoObject>
class IoDeadline {
 public:
  IoDeadline(boost::asio::any_io_executor executor, IoObject &object,
             std::chrono::steady_clock::duration limit)
      : state_(std::make_shared<State>(std::move(executor), &object)),
        deadline_(std::chrono::steady_clock::now() + limit) {}
  ~IoDeadline() {
    state_->object = nullptr;
    if (state_->timer) state_->timer->cancel();
  }
  IoDeadline(const IoDeadline &) = delete;
  IoDeadline &operator=(const IoDeadline &) = delete;

  // Call before each wait on the object: false once the limit has passed,
  // and the wait must not start.
  bool before_wait() {
    if (state_->passed || std::chrono::steady_clock::now() >= deadline_) {
      state_->passed = true;
      return false;
    }
    if (!state_->timer) arm();
    return true;
  }
  // Whether the wait that ended was cut short by the limit.
  bool passed() const { return state_->passed; }
  // Whether the limit has passed by now, waits or not.
  bool over() const { return state_->passed || std::chrono::steady_clock::now() >= deadline_; }

 private:
  // Shared with the timer's handler, which may run after this guard is gone.
  struct State {
    State(boost::asio::any_io_executor executor, IoObject *object)
        : executor(std::move(executor)), object(object) {}
    boost::asio::any_io_executor executor;
    IoObject *object;  // null once the guard is gone
    std::optional<boost::asio::steady_timer> timer;
    bool passed = false;
  };

  void arm() {
    state_->timer.emplace(state_->executor, deadline_);
    state_->timer->async_wait([state = state_](boost::system::error_code error) {
      if (error || state->object == nullptr) return;
      state->passed = true;
      boost::system::error_code ignored;
      state->object->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace common
