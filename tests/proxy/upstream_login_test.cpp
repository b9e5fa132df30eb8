#include <gtest/gtest.h>

#include "proxy/authenticate.h"
#include "proxy/handshake.h"
#include "support/awaitable_runner.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using test_support::run_awaitable;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

common::Result<TargetSession> handshake(const test_support::Sshd &server, std::string expected) {
  TargetClientHandler handler{std::move(expected), std::make_shared<HostKeySlot>()};
  return run_awaitable(handshake_target(test_support::connect_loopback(server.port()), client_config(),
                                        std::move(handler), in(10s)));
}

common::Status login(TargetSession &session, std::string_view user, const common::SecretString &password) {
  common::SecretString no_key;
  return run_awaitable(authenticate_target(session, {user, false, password, no_key}, in(10s)));
}

TEST(UpstreamLogin, PasswordRightAndWrong) {
  test_support::Sshd server;
  test_support::TestUser user;
  auto session = handshake(server, server.host_key());
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(login(*session, user.name(), common::SecretString(user.password())));

  auto second = handshake(server, server.host_key());
  ASSERT_TRUE(second) << second.error();
  auto refused = login(*second, user.name(), common::SecretString("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "认证被服务器拒绝");
}

}  // namespace
}  // namespace proxy
