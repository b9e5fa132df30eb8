/*
 * Suspends a coroutine until libssh can make progress, by racing a readiness wait on a duplicated
 * socket against a timer. The duplicate is made on the first wait that finds a valid descriptor
 * and reused afterwards.
 */
#include "proxy/session_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

int duplicate(socket_t fd) {
  if (fd == SSH_INVALID_SOCKET) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

SessionIo::SessionIo(const asio::any_io_executor &executor, ssh_session session)
    : session_(session), socket_(executor), timer_(executor) {}

asio::awaitable<bool> SessionIo::wait(Clock::time_point deadline) {
  // A descriptor given with SSH_OPTIONS_FD becomes the session's socket only
  // once ssh_connect has started.
  if (!socket_.is_open()) {
    int fd = duplicate(ssh_get_fd(session_));
    if (fd >= 0) socket_.assign(fd);
  }
  // A deadline already reached gives false even if the socket is ready.
  if (!socket_.is_open() || Clock::now() >= deadline) co_return false;
  timer_.expires_at(deadline);
  // libssh's poll flags are read anew on each wait, since every step may queue or flush output.
  auto direction = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)
                       ? asio::posix::descriptor_base::wait_write
                       : asio::posix::descriptor_base::wait_read;
  // The first wait to succeed cancels the other; index 0 is the socket.
  auto ready =
      co_await (socket_.async_wait(direction, asio::use_awaitable) || timer_.async_wait(asio::use_awaitable));
  co_return ready.index() == 0;
}

}  // namespace proxy
