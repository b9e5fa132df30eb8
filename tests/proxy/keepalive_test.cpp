/*
 * Checks the KeepAlive schedule with made-up time points, so nothing sleeps, and then sends one
 * keepalive over a logged-in session to a real sshd. The schedule is driven by passing times to
 * on_timer and received and reading next_due back; the live test reads the server's log to see the
 * request arrive.
 */
#include <gtest/gtest.h>

#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using Action = KeepAlive::Action;
using Clock = std::chrono::steady_clock;

TEST(KeepAlive, SendsAfterSilenceAndGivesUpAfterTheLimit) {
  const Clock::time_point t0{};
  KeepAlive keepalive(30s, 3, t0);
  // Timer ticks of a silent server: four requests, then the time-out.
  struct Step {
    std::chrono::seconds at;
    Action expected;
  } silent[] = {{29s, Action::None}, {30s, Action::Send},  {45s, Action::None},     {60s, Action::Send},
                {90s, Action::Send}, {120s, Action::Send}, {150s, Action::TimedOut}};
  // The tick at 45s does nothing because the request at 30s moved the next one to 60s.
  for (const auto &step : silent)
    EXPECT_EQ(keepalive.on_timer(t0 + step.at), step.expected) << step.at.count();

  // Anything received resets both the timer and the count.
  KeepAlive answered(30s, 3, t0);
  for (int i = 0; i < 10; ++i) {
    // In the first round the request goes out at 30s, the answer comes at 31s and the next is due
    // at 61s, which is due + 31s. Ten rounds exceed the limit of 3, so Send keeps coming only if
    // the count is reset.
    const Clock::time_point due = answered.next_due();
    EXPECT_EQ(answered.on_timer(due), Action::Send);
    answered.received(due + 1s);
    EXPECT_EQ(answered.next_due(), due + 31s);
  }
}

TEST(KeepAlive, RequestReachesTheServerAskingForAReply) {
  test_support::LoginUser user;
  test_support::Sshd server;
  TargetClientHandler handler{server.host_key(), std::make_shared<HostKeySlot>()};
  auto session = test_support::run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), Clock::now() + test_support::kPeerLimit));
  ASSERT_TRUE(session) << session.error();
  protocol::Target target{"", "127.0.0.1", server.port(), user.name(), false};
  protocol::Secrets secrets{common::SecretString(user.password()), common::SecretString()};
  ASSERT_TRUE(test_support::run_awaitable(
      authenticate_target(*session, target, secrets, Clock::now() + test_support::kPeerLimit)));
  EXPECT_TRUE(session->send_keepalive());
  EXPECT_TRUE(server.wait_for_log("rtype keepalive@openssh.com want_reply 1", test_support::kPeerLimit))
      << server.log();
}

}  // namespace
}  // namespace proxy
