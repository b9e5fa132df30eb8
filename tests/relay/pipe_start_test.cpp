/*
 * Drives a relay session into two failures, checks the error text it returns, then waits for the
 * SSH server to log the disconnect. One test calls the session directly with a null argument, the
 * other sends non-SSH bytes through the relay helper. The log is waited for because the server
 * writes it in its own time.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "proxy/serve_pipe.h"
#include "support/pipe_relay.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

// Never awaited: the session does not get that far.
boost::asio::awaitable<void> unused_watch() { co_return; }

// A session that cannot start still lets the target go with its disconnect.
TEST(PipeStart, FailedStartStillDisconnectsTheTarget) {
  test_support::Sshd server;
  test_support::LoginUser user;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Held open to the end of the test, so the failure cannot come from the desktop hanging up.
  platform::FileHandle desktop(ends[1]);
  auto result = test_support::run_awaitable(serve_pipe_session(
      platform::FileHandle(ends[0]), nullptr, test_support::logged_in_target(server, user), unused_watch()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SSH 管道初始化失败");
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1", test_support::kPeerLimit))
      << server.log();
}

TEST(PipeStart, DesktopThatDoesNotSpeakSshEndsWithAnError) {
  test_support::Sshd server;
  test_support::LoginUser user;
  test_support::PipeRelay relay(server, user);
  platform::FileHandle desktop(relay.connect_desktop());
  std::string_view junk = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(desktop.native(), junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  auto result = relay.result(test_support::kPeerLimit);
  // The outer value says that a result arrived at all; the inner one is the session's own outcome.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "SSH 管道已断开");
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1", test_support::kPeerLimit))
      << server.log();
}

}  // namespace
}  // namespace proxy
