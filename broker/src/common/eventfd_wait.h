#pragma once
// Waiting for an eventfd that another thread signals once (include only
// where a coroutine waits: it pulls in Boost.Asio).
//
// The wait reads the eventfd's count instead of waiting for readiness.
// Readiness waits of Asio's epoll reactor can complete with nothing ready:
// readiness gathered for a descriptor that is closed before it is handled
// reaches the per-descriptor state Asio reuses for the next descriptor (a
// pipe session once ended during its key exchange because the desktop's
// first bytes woke the wait for the end of the desktop thread). A read
// that finds nothing is simply tried again at the next wake-up.

#include <fcntl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

namespace common {

// Completes once the eventfd has been signalled, taking its count. A
// duplicate is read, so that the owner keeps its own descriptor.
inline boost::asio::awaitable<void> wait_signalled(int eventfd) {
  boost::asio::posix::stream_descriptor watched(co_await boost::asio::this_coro::executor,
                                                ::fcntl(eventfd, F_DUPFD_CLOEXEC, 0));
  std::uint64_t count = 0;
  co_await watched.async_read_some(boost::asio::buffer(&count, sizeof count), boost::asio::use_awaitable);
}

}  // namespace common
