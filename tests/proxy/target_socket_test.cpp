// The upstream session's socket is closed exactly once, however the session
// ends: libssh closes the descriptor it holds on some ends and not on
// others, and a second close would hit whatever was opened under the same
// number in between. The suite's wrapped close() fails a test that closes a
// descriptor twice; these count what is left open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "proxy/handshake.h"
#include "proxy/libssh_handles.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

common::Result<TargetSession> handshake(const test_support::Sshd &server, std::string known_key) {
  TargetClientHandler handler{std::move(known_key), std::make_shared<HostKeySlot>()};
  return test_support::run_awaitable(
      handshake_target(platform::FileHandle(test_support::connect_loopback(server.port())), client_config(),
                       std::move(handler), std::chrono::steady_clock::now() + test_support::kPeerLimit));
}

// Breaks the connection under libssh and lets libssh find out.
void break_connection(TargetSession &session) {
  ::shutdown(ssh_get_fd(session.native()), SHUT_RDWR);
  ssh_set_blocking(session.native(), 1);
  ChannelHandle channel(ssh_channel_new(session.native()));
  EXPECT_NE(ssh_channel_open_session(channel.get()), SSH_OK);
}

TEST(TargetSocket, NoEndLeaksADescriptor) {
  test_support::Sshd server;
  struct End {
    const char *name;
    std::function<void(TargetSession &)> run;
  };
  const End ends[] = {
      {"disconnect", [](TargetSession &s) { s.disconnect("bye"); }},
      {"dropped", [](TargetSession &s) { s = TargetSession(); }},
      {"broken, then disconnect", [](TargetSession &s) { break_connection(s), s.disconnect("bye"); }},
      {"broken, then dropped", [](TargetSession &s) { break_connection(s), s = TargetSession(); }},
  };
  for (const auto &end : ends) {
    const std::size_t before = open_descriptors();
    {
      auto session = handshake(server, server.host_key());
      ASSERT_TRUE(session) << end.name << ": " << session.error();
      end.run(*session);
    }
    EXPECT_EQ(open_descriptors(), before) << end.name;
  }
}

TEST(TargetSocket, AFailedHandshakeLeaksNothing) {
  test_support::Sshd server;
  const std::size_t before = open_descriptors();
  auto refused =
      handshake(server, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
  EXPECT_FALSE(refused);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace proxy
