#include "proxy/serve_pipe.h"

#include <fcntl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/race.h"
#include "proxy/pipe_session.h"
#include "proxy/target_relay.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

enum class Finish { SessionEnded, CredentialsChanged };

// Waits until the descriptor is readable; a duplicate is watched so that
// the thread that owns the original keeps it.
asio::awaitable<void> readable(int fd) {
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  co_await watched.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<Finish> session_end(int fd) {
  co_await readable(fd);
  co_return Finish::SessionEnded;
}

asio::awaitable<Finish> credentials_change(asio::awaitable<void> watch) {
  co_await std::move(watch);
  co_return Finish::CredentialsChanged;
}

}  // namespace

asio::awaitable<common::Status> serve_pipe_session(platform::FileHandle pipe, ssh_key_struct *host_key,
                                                   TargetSession target, asio::awaitable<void> revision_watch,
                                                   PipeSessionLimits limits) {
  auto started = PipeSession::start(std::move(pipe), host_key, target, limits);
  if (!started) {
    target.disconnect(kTargetDisconnectText);
    co_return common::fail(started.error());
  }
  std::unique_ptr<PipeSession> session = std::move(*started);
  std::vector<asio::awaitable<Finish>> branches;
  branches.push_back(session_end(session->desktop_done_fd()));
  branches.push_back(credentials_change(std::move(revision_watch)));
  auto outcome = co_await common::race(std::move(branches));
  bool changed = outcome.value == Finish::CredentialsChanged;
  session->stop(changed ? kCredentialsChangedNotice : "");
  // The threads end promptly once stopped (the target's disconnect waits at
  // most its flush limit); join only when they are done, never blocking the
  // executor for longer.
  co_await readable(session->all_done_fd());
  DesktopEnd end = session->join();
  if (changed) co_return common::fail(kCredentialsChangedClosed);
  if (end == DesktopEnd::Error) co_return common::fail(kPipeDisconnected);
  co_return common::ok();
}

}  // namespace proxy
