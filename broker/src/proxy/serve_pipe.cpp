/*
 * Races the session's done descriptor against the revision watch, each wrapped as an awaitable of
 * Finish so that the winner's value names the cause. Whichever wins, the session is stopped, its
 * all-done descriptor awaited and only then joined. The cause decides the result first, the
 * desktop's end second.
 */
#include "proxy/serve_pipe.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/eventfd_wait.h"
#include "common/race.h"
#include "proxy/pipe_session.h"
#include "proxy/target_relay.h"

namespace proxy {

namespace asio = boost::asio;

namespace {

enum class Finish { SessionEnded, CredentialsChanged };

asio::awaitable<Finish> session_end(int fd) {
  co_await common::wait_signalled(fd);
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
    // When the start fails no later step would end the target, so it is disconnected here; that
    // does nothing once the target holds no session.
    target.disconnect(kTargetDisconnectText);
    co_return common::fail(started.error());
  }
  std::unique_ptr<PipeSession> session = std::move(*started);
  std::vector<asio::awaitable<Finish>> branches;
  branches.push_back(session_end(session->desktop_done_fd()));
  branches.push_back(credentials_change(std::move(revision_watch)));
  auto outcome = co_await common::race(std::move(branches));
  bool changed = outcome.value == Finish::CredentialsChanged;
  // Also needed when the desktop side ended by itself: the target relay loops until the stop flag
  // is set.
  session->stop(changed ? kCredentialsChangedNotice : "");
  // The threads end promptly once stopped (the target's disconnect waits at
  // most its flush limit); join only when they are done, never blocking the
  // executor for longer.
  co_await common::wait_signalled(session->all_done_fd());
  DesktopEnd end = session->join();
  // Tested before the desktop's end, so an Error that arises while stopping is still reported as
  // the credentials change.
  if (changed) co_return common::fail(kCredentialsChangedClosed);
  if (end == DesktopEnd::Error) co_return common::fail(kPipeDisconnected);
  co_return common::ok();
}

}  // namespace proxy
