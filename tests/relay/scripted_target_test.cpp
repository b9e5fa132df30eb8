// The relay against a scripted upstream server, for what a stock OpenSSH
// server will not do on request.

#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <vector>

#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "support/pipe_relay.h"
#include "support/scripted_ssh.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedSshServer;

TargetSession logged_in(const ScriptedSshServer &server) {
  auto deadline = std::chrono::steady_clock::now() + test_support::kPeerLimit;
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = test_support::run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), deadline));
  if (!session) throw std::runtime_error("handshake: " + session.error());
  protocol::Target target{"", "127.0.0.1", server.port(), "alice", false};
  auto status =
      test_support::run_awaitable(authenticate_target(*session, target, protocol::Secrets{}, deadline));
  if (!status) throw std::runtime_error("login: " + status.error());
  return std::move(*session);
}

// A channel the server confirms only after the open limit has passed was
// refused to the desktop: it must not stay open on the server, where it
// would hold one of the few sessions a connection may have.
TEST(ScriptedTarget, ChannelConfirmedTooLateIsClosed) {
  ScriptedSshServer server({.accept_none = true, .hold_channel_open = true});
  PipeSessionLimits limits;
  limits.upstream_open = 100ms;
  test_support::PipeRelay relay(logged_in(server), limits);
  test_support::LibsshDesktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  EXPECT_FALSE(desktop.open());
  ASSERT_TRUE(server.wait_for_event("channel open", test_support::kPeerLimit));
  server.confirm_held_open();
  EXPECT_TRUE(server.wait_for_event("channel closed", test_support::kPeerLimit))
      << testing::PrintToString(server.events());
}

// However many reports the server sends about a command, each reaches the
// desktop, in order.
TEST(ScriptedTarget, EveryExitReportReachesTheDesktop) {
  constexpr int kReports = 40;
  ScriptedSshServer server({.accept_none = true, .exit_reports = kReports});
  test_support::PipeRelay relay(logged_in(server));
  test_support::LibsshDesktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  auto channel = desktop.open();
  ASSERT_TRUE(channel);
  std::vector<int> seen;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &seen;
  callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void *userdata) {
    static_cast<std::vector<int> *>(userdata)->push_back(status);
  };
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel.get(), &callbacks);
  ASSERT_EQ(ssh_channel_request_exec(channel.get(), "report"), SSH_OK);
  char sink[64];
  for (int i = 0; i < 100 && ssh_channel_is_eof(channel.get()) == 0; ++i) {
    (void)ssh_channel_read_timeout(channel.get(), sink, sizeof sink, 0, 100);
  }
  ssh_remove_channel_callbacks(channel.get(), &callbacks);
  std::vector<int> expected;
  for (int status = 1; status <= kReports; ++status) expected.push_back(status);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace proxy
