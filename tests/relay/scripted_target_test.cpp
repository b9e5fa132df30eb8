// The relay against a scripted upstream server, for what a stock OpenSSH
// server will not do on request.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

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
  auto deadline = std::chrono::steady_clock::now() + 10s;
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
  ASSERT_TRUE(server.wait_for_event("channel open", 5s));
  server.confirm_held_open();
  EXPECT_TRUE(server.wait_for_event("channel closed", 15s)) << testing::PrintToString(server.events());
}

}  // namespace
}  // namespace proxy
