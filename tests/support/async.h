#pragma once
// An io_context on a thread of its own, for tests that await network code and
// meanwhile use blocking calls (a relay keeps running between awaits).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <optional>
#include <thread>

namespace support {

class AsyncRunner {
 public:
  AsyncRunner() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~AsyncRunner() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  AsyncRunner(const AsyncRunner &) = delete;
  AsyncRunner &operator=(const AsyncRunner &) = delete;

  boost::asio::io_context &io() { return io_; }

  // Runs `task` on the context and blocks until it has finished.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::promise<void> done;
    boost::asio::co_spawn(io_, keep(std::move(task), &out),
                          [&](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
    done.get_future().get();
    return std::move(*out);
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> keep(boost::asio::awaitable<T> task, std::optional<T> *out) {
    out->emplace(co_await std::move(task));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace support
