// The installed service in a throw-away system root, driven by the client
// tool as a desktop and an administrator would drive it: the pipe client's
// server check, the service's own account reaching the target for a review.

#include <gtest/gtest.h>

#include <cstdlib>

#include "handler_harness.h"
#include "platform/scm.h"
#include "proxy/host_key.h"
#include "support/proxies.h"
#include "support/service_root.h"
#include "support/sshd.h"

namespace handler_test {
namespace {

constexpr char kSession[] = "c0ffee00-1234-4abc-8def-0123456789ab";

TEST(RealServiceTest, StageReviewConnectAndCancelThroughTheInstalledService) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  auto installed = env.run_installed({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_error;
  ASSERT_EQ(env.state(), platform::kServiceRunning);

  test_support::Sshd server;
  test_support::LoginUser user;
  support::TempDir files;
  files.write("password", user.password());
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", env.root().path()});
    return env.run(client_binary(), args);
  };

  auto status = client({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.standard_error;
  EXPECT_EQ(status.standard_output, "{\"status\":\"ready\",\"version\":2}\n");

  auto staged = client({"stage-import", kSession, "127.0.0.1", std::to_string(server.port()), user.name(),
                        "--password-file", files.file("password")});
  ASSERT_EQ(staged.exit_code, 0) << staged.standard_error;
  const std::string ticket = ticket_in(staged.standard_output);
  auto review = client({"review", ticket});
  ASSERT_EQ(review.exit_code, 0) << review.standard_error;
  EXPECT_NE(review.standard_output.find(proxy::host_key_fingerprint(server.host_key())), std::string::npos);
  // Nothing is stored until an approval, which needs the machine key the
  // installation does not hand the service yet; until then a Connect finds
  // no session and says so.
  auto connect = client({"connect", kSession});
  EXPECT_EQ(connect.exit_code, 1);
  EXPECT_EQ(connect.standard_error, "会话尚未托管或已删除，请在 Varko 中迁移或配置凭据\n");
  auto cancelled = client({"cancel", ticket});
  EXPECT_EQ(cancelled.standard_output, "{\"status\":\"complete\"}\n");
  auto gone = client({"review", ticket});
  EXPECT_EQ(gone.standard_error, "确认请求已失效，请重新操作\n");
}

}  // namespace
}  // namespace handler_test
