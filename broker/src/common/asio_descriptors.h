#pragma once
// Readiness waits on descriptors (include only where a coroutine waits on
// one: it pulls in Boost.Asio).
//
// A readiness wait of Asio's epoll reactor can complete with nothing ready.
// Readiness that the reactor gathered for a descriptor closed before it was
// handled reaches the per-descriptor state that Asio reuses for the next
// descriptor, and completes a wait there although that descriptor never
// became ready (a pipe session once ended during its key exchange because
// the desktop's first bytes woke the wait for the end of the desktop
// thread). So a wake-up counts only once poll() confirms it. Reads and
// writes need none of this: they retry on EAGAIN by themselves.

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

// Completes once the descriptor is readable (or has failed or hung up).
template <class Descriptor>
boost::asio::awaitable<void> wait_readable(Descriptor &descriptor) {
  for (;;) {
    co_await descriptor.async_wait(Descriptor::wait_read, boost::asio::use_awaitable);
    pollfd ready{descriptor.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 0) co_return;
  }
}

// The same for a descriptor someone else owns: a duplicate is watched, so
// that the owner keeps its own.
inline boost::asio::awaitable<void> wait_readable(int fd) {
  boost::asio::posix::stream_descriptor watched(co_await boost::asio::this_coro::executor,
                                                ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  co_await wait_readable(watched);
}

}  // namespace common
