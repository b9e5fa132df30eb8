#pragma once
// Drives libssh in non-blocking mode from a Boost.Asio coroutine: a libssh
// call that answers "again" is repeated once the session's socket can make
// progress. Included only by the proxy module's sources that await.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "proxy/libssh_handles.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

class SessionIo {
 public:
  // Watches a duplicate of the session's socket, so that libssh keeps sole
  // ownership of its descriptor.
  SessionIo(const boost::asio::any_io_executor &executor, ssh_session session);

  // Waits until the socket is readable (or writable while libssh has output
  // queued). False when the deadline passed first or the socket is unusable.
  boost::asio::awaitable<bool> wait(Clock::time_point deadline);

  // Repeats step() until it answers something other than `again` or the
  // deadline passes; `timed_out` is returned in that case.
  template <class Step>
  boost::asio::awaitable<int> drive(Step step, int again, int timed_out, Clock::time_point deadline) {
    for (;;) {
      int rc = step();
      if (rc != again) co_return rc;
      if (!co_await wait(deadline)) co_return timed_out;
    }
  }

 private:
  ssh_session session_;
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer timer_;
};

}  // namespace proxy
