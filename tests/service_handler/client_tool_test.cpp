// The desktop-side client tool against the handler: a whole import, review
// and approval as a user would script it, secrets read from a file.

#include <gtest/gtest.h>

#include <cstdlib>

#include "handler_harness.h"
#include "proxy/host_key.h"
#include "support/proxies.h"
#include "support/run_program.h"
#include "support/sshd.h"

namespace handler_test {
namespace {

constexpr char kSession[] = "9b2f4c1e-6d3a-4e8b-a1c5-2f7d9e0b3a64";

TEST(ClientToolTest, ImportReviewApproveAndListFromTheCommandLine) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  test_support::Sshd server;
  test_support::LoginUser user;
  support::TempDir files;
  files.write("password", user.password() + "\n");
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", harness.socket_path()});
    return test_support::run_program(client_binary(), args);
  };

  auto status = client({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.standard_error;
  EXPECT_EQ(status.standard_output, "{\"status\":\"ready\",\"version\":2}\n");

  auto staged = client({"stage-import", kSession, "127.0.0.1", std::to_string(server.port()), user.name(),
                        "--password-file", files.file("password")});
  ASSERT_EQ(staged.exit_code, 0) << staged.standard_error;
  const std::string ticket = ticket_in(staged.standard_output);
  ASSERT_EQ(ticket.size(), 36u) << staged.standard_output;
  EXPECT_EQ(staged.standard_output.find(user.password()), std::string::npos);

  auto review = client({"review", ticket});
  ASSERT_EQ(review.exit_code, 0) << review.standard_error;
  EXPECT_NE(review.standard_output.find(proxy::host_key_fingerprint(server.host_key())), std::string::npos);

  auto approved = client({"approve", ticket});
  ASSERT_EQ(approved.exit_code, 0) << approved.standard_error;
  auto listed = client({"list"});
  EXPECT_NE(listed.standard_output.find(kSession), std::string::npos) << listed.standard_output;

  // A refused request: the service's text on standard error, exit code 1.
  auto unknown = client({"connect", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.standard_error, "会话尚未托管或已删除，请在 Varko 中迁移或配置凭据\n");

  // A connected session is the bridge of the OpenSSH desktop tests.
}

TEST(ClientToolTest, UsageErrorsSendNothing) {
  HandlerHarness harness;
  ASSERT_TRUE(harness.ok());
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"stage-import", kSession, "h", "22", "u"},  // no secret source
           {"cleanup", kSession, "x"},
           {"stage-configure", kSession, "h", "70000", "u"},
           {"frobnicate"},
       }) {
    std::vector<std::string> full{"--socket", harness.socket_path()};
    full.insert(full.end(), args.begin(), args.end());
    auto run = test_support::run_program(client_binary(), full);
    EXPECT_EQ(run.exit_code, 2) << args[0];
  }
  EXPECT_FALSE(harness.next_outcome(std::chrono::milliseconds(50)));  // no connection was made
}

}  // namespace
}  // namespace handler_test
