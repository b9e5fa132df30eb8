#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/libssh_handles.h"
#include "support/pipe_relay.h"
#include "support/sshd.h"

// Exported by libssh 0.10 but missing from its public client header.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace proxy {
namespace {

using namespace std::chrono_literals;
using test_support::PipeRelay;
using Desktop = test_support::LibsshDesktop;
using Clock = std::chrono::steady_clock;

std::string error_of(const std::optional<common::Status> &status) {
  if (!status) return "still running";
  return *status ? "" : status->error();
}

TEST(LibsshClient, LoginRefusalsAreHeldBackAndLimited) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.rejection_delay = 300ms;
  limits.max_refusals = 3;
  {
    PipeRelay relay(server, user, limits);
    Desktop desktop(relay);
    auto start = Clock::now();
    EXPECT_EQ(ssh_userauth_password(desktop.get(), nullptr, "guess"), SSH_AUTH_DENIED);
    EXPECT_GE(Clock::now() - start, limits.rejection_delay);
    int offered = ssh_userauth_list(desktop.get(), nullptr);
    EXPECT_EQ(offered & SSH_AUTH_METHOD_PASSWORD, 0);
    EXPECT_NE(offered & SSH_AUTH_METHOD_PUBLICKEY, 0);
    EXPECT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  }
  {
    PipeRelay relay(server, user, limits);
    Desktop desktop(relay);
    for (unsigned i = 0; i < limits.max_refusals; ++i) {
      EXPECT_EQ(ssh_userauth_password(desktop.get(), nullptr, "guess"), SSH_AUTH_DENIED);
    }
    // The relay ends the session instead of accepting this one.
    EXPECT_NE(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
    EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "");
  }
}

TEST(LibsshClient, ThirtyTwoChannelsAtATime) {
  test_support::Sshd server({{"ed25519"}, {"MaxSessions 64"}, false});
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  Desktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  std::vector<ChannelHandle> channels;
  for (int i = 0; i < 32; ++i) {
    channels.push_back(desktop.open());
    ASSERT_TRUE(channels.back()) << i << desktop.error();
  }
  EXPECT_FALSE(desktop.open());
  // One relay ends on its own: the next open reaps it and is accepted.
  ASSERT_EQ(ssh_channel_request_exec(channels[0].get(), "exit 7"), SSH_OK);
  EXPECT_EQ(ssh_channel_get_exit_status(channels[0].get()), 7);
  // Wait for the relay's close of that channel (reads stop at its end of data).
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, desktop.get());
  for (int i = 0; i < 50 && ssh_channel_is_closed(channels[0].get()) == 0; ++i) {
    ssh_event_dopoll(event, 100);
    // A close counts only once what came before it has been read (sshd
    // reports the missing home directory on standard error).
    char sink[256];
    while (ssh_channel_read_nonblocking(channels[0].get(), sink, sizeof sink, 1) > 0) {
    }
  }
  ssh_event_remove_session(event, desktop.get());
  ssh_event_free(event);
  EXPECT_NE(ssh_channel_is_closed(channels[0].get()), 0);
  auto replacement = desktop.open();
  EXPECT_TRUE(replacement) << desktop.error();
  EXPECT_FALSE(desktop.open());
  // Every relayed channel still carries its own command.
  ASSERT_EQ(ssh_channel_request_exec(channels[31].get(), "echo last"), SSH_OK);
  char out[16] = {};
  EXPECT_EQ(
      ssh_channel_read_timeout(channels[31].get(), out, 5, 0, test_support::in_ms(test_support::kPeerLimit)),
      5);
  EXPECT_STREQ(out, "last\n");
}

TEST(LibsshClient, ForwardingAndUnknownRequestsAreRefusedLocally) {
  test_support::Sshd server({{"ed25519"}, {"AcceptEnv LC_*"}, false});
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  Desktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  // Global requests, a keep-alive included, and a forwarding channel type.
  EXPECT_EQ(ssh_channel_listen_forward(desktop.get(), "127.0.0.1", 0, nullptr), SSH_ERROR);
  (void)ssh_send_keepalive(desktop.get());  // reports nothing itself: the refusal is the session's error
  EXPECT_STREQ(ssh_get_error(desktop.get()), "Global request keepalive@openssh.com failed");
  ChannelHandle forward(ssh_channel_new(desktop.get()));
  EXPECT_EQ(ssh_channel_open_forward(forward.get(), "127.0.0.1", server.port(), "127.0.0.1", 4000),
            SSH_ERROR);
  // Requests the relay answers itself; the session stays usable.
  auto channel = desktop.open();
  ASSERT_TRUE(channel);
  EXPECT_EQ(ssh_channel_request_x11(channel.get(), 0, nullptr, nullptr, 0), SSH_ERROR);
  // libssh asks for agent forwarding without wanting a reply.
  (void)ssh_channel_request_auth_agent(channel.get());
  EXPECT_EQ(ssh_channel_request_subsystem(channel.get(), "sftp "), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_env(channel.get(), "LC_RELAYED", "yes"), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(channel.get(), "echo ${LC_RELAYED:-no}"), SSH_OK);
  char out[16] = {};
  EXPECT_EQ(ssh_channel_read_timeout(channel.get(), out, 4, 0, test_support::in_ms(test_support::kPeerLimit)),
            4);
  EXPECT_STREQ(out, "yes\n");
  std::string log = server.log();
  for (const char *unseen : {"x11-req", "auth-agent-req", "subsystem", "direct-tcpip", "tcpip-forward"}) {
    EXPECT_EQ(log.find(unseen), std::string::npos) << unseen << "\n" << log;
  }
}

// Far more requests in one burst than wait in the relay: the desktop is read
// more slowly meanwhile, and every request reaches the server in order.
TEST(LibsshClient, RequestBurstsAreHeldBackNotDropped) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  Desktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  auto channel = desktop.open();
  ASSERT_TRUE(channel);
  ASSERT_EQ(ssh_channel_request_exec(channel.get(), "cat"), SSH_OK);
  // sshd logs each signal it cannot send, which counts them.
  constexpr int kSignals = 300;
  for (int i = 0; i < kSignals; ++i) {
    ASSERT_EQ(ssh_channel_request_send_signal(channel.get(), i + 1 < kSignals ? "NOPE" : "LAST"), SSH_OK);
  }
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(ssh_channel_change_pty_size(channel.get(), 80 + i % 7, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_write(channel.get(), "still here\n", 11), 11);
  ASSERT_EQ(ssh_channel_send_eof(channel.get()), SSH_OK);
  std::string echoed;
  char buffer[64];
  for (int n = 1; n > 0 && echoed.size() < 11;) {
    n = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0,
                                 test_support::in_ms(test_support::kPeerLimit));
    if (n > 0) echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "still here\n") << desktop.error();
  EXPECT_EQ(ssh_channel_get_exit_status(channel.get()), 0);
  ASSERT_TRUE(server.wait_for_log("unsupported signal \"LAST\"", test_support::kPeerLimit)) << server.log();
  std::string log = server.log();
  int seen = 0;
  for (auto at = log.find("unsupported signal"); at != std::string::npos;
       at = log.find("unsupported signal", at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, kSignals);
}

TEST(LibsshClient, IdleDesktopSessionEnds) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.inactivity = 2s;
  PipeRelay relay(server, user, limits);
  Desktop desktop(relay);
  ASSERT_EQ(ssh_userauth_none(desktop.get(), nullptr), SSH_AUTH_SUCCESS);
  auto channel = desktop.open();
  ASSERT_TRUE(channel);
  ASSERT_EQ(ssh_channel_request_exec(channel.get(), "cat"), SSH_OK);
  // Typing keeps the session alive well past the limit. A key every tenth
  // of the limit, at the typist's pace and not the echo's: a round trip
  // through the server may take longer than the limit on a busy machine,
  // and the desktop is silent while it waits for one.
  std::string echoed;
  char buffer[64];
  std::size_t typed = 0;
  for (auto until = Clock::now() + 3 * limits.inactivity; Clock::now() < until; ++typed) {
    ASSERT_EQ(ssh_channel_write(channel.get(), "k", 1), 1) << desktop.error();
    const int n = ssh_channel_read_nonblocking(channel.get(), buffer, sizeof buffer, 0);
    ASSERT_GE(n, 0) << desktop.error();
    echoed.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(limits.inactivity / 10);
  }
  EXPECT_FALSE(relay.result(0ms).has_value());
  while (echoed.size() < typed) {
    const int n = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0,
                                           test_support::in_ms(test_support::kPeerLimit));
    ASSERT_GT(n, 0) << desktop.error();
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, std::string(typed, 'k'));
  // Then silence ends it.
  EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "");
  EXPECT_TRUE(server.wait_for_log("Received disconnect from 127.0.0.1", test_support::kPeerLimit))
      << server.log();
}

}  // namespace
}  // namespace proxy
