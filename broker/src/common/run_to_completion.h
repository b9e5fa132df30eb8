#pragma once
// A coroutine run to its end while the calling thread waits, for the modes
// that block while they talk to the service (the installer's health check,
// the update mode's ticket release, the approval tool). The run time is
// private and single-threaded, driven by the calling thread itself: nothing
// else runs on it, and nothing it started is left running when the call
// returns.
//
//   auto outcome = common::run_to_completion(probe(), "无法检查服务状态");
//
// Include only in the file that blocks (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace common {

// A private run time for one coroutine after another: for a mode that
// builds its run time once before its first request.
class PrivateRunTime {
 public:
  // Throws when the run time cannot be built (no descriptor left for it).
  PrivateRunTime() : context_(1) {}
  PrivateRunTime(const PrivateRunTime &) = delete;
  PrivateRunTime &operator=(const PrivateRunTime &) = delete;

  // A run time, or `failure` when it cannot be built.
  static Result<std::unique_ptr<PrivateRunTime>> build(const std::string &failure) {
    try {
      return std::make_unique<PrivateRunTime>();
    } catch (const std::exception &) {
      return fail(failure);
    }
  }

  // The task's own result, or `failure` when it ended by an exception.
  template <class T>
  Result<T> run(boost::asio::awaitable<Result<T>> task, const std::string &failure) {
    // A run that ended by an exception may have left work behind that
    // points into its frame: such a run time is never driven again.
    if (broken_) return fail(failure);
    std::optional<Result<T>> outcome;
    try {
      boost::asio::co_spawn(context_, keep(std::move(task), outcome), [](const std::exception_ptr &) {});
      context_.restart();
      context_.run();
    } catch (const std::exception &) {
      broken_ = true;
      return fail(failure);
    }
    if (!outcome) return fail(failure);
    return std::move(*outcome);
  }

 private:
  // co_spawn hands a value over only when it can be default-made first; the
  // result is kept here instead. A coroutine, not a lambda, so that its
  // parameters live in its own frame.
  template <class T>
  static boost::asio::awaitable<void> keep(boost::asio::awaitable<Result<T>> task,
                                           std::optional<Result<T>> &outcome) {
    outcome.emplace(co_await std::move(task));
  }

  boost::asio::io_context context_;
  bool broken_ = false;
};

// The task on a run time built for it alone; `failure` also when that run
// time cannot be built.
template <class T>
Result<T> run_to_completion(boost::asio::awaitable<Result<T>> task, const std::string &failure) {
  auto runtime = PrivateRunTime::build(failure);
  if (!runtime) return std::move(runtime).take_error();
  return (*runtime)->run(std::move(task), failure);
}

}  // namespace common
