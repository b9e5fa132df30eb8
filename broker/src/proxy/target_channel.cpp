/*
 * Repeats the channel open through SessionIo while libssh answers SSH_AGAIN, with the handle
 * owning the channel throughout.
 */
#include "proxy/target_channel.h"

#include <boost/asio/this_coro.hpp>

#include "proxy/session_io.h"

namespace proxy {

namespace asio = boost::asio;

asio::awaitable<common::Result<ChannelHandle>> open_target_session_channel(TargetSession &session) {
  // With no deadline set, drive() returns this only when the socket is unusable; being unequal to
  // SSH_OK, it ends as a failure.
  constexpr int kNever = -100;
  ChannelHandle channel(ssh_channel_new(session.native()));
  if (!channel) co_return common::fail(ssh_get_error(session.native()));
  SessionIo io(co_await asio::this_coro::executor, session.native());
  int rc = co_await io.drive([&] { return ssh_channel_open_session(channel.get()); }, SSH_AGAIN, kNever,
                             Clock::time_point::max());
  if (rc != SSH_OK) co_return common::fail(ssh_get_error(session.native()));
  co_return channel;
}

}  // namespace proxy
