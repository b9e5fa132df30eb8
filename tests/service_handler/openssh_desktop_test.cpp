// The real OpenSSH client as the desktop: varko_client bridges it to the
// handler as its ProxyCommand, the handler connects the stored session and
// the relay carries the command to the real sshd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "handler_harness.h"
#include "support/proxies.h"
#include "support/run_program.h"
#include "support/sshd.h"

namespace handler_test {
namespace {

constexpr char kSession[] = "2d7f3b9e-8c41-4f0a-b6d2-91e5a7c3f408";

struct OpensshDesktop : ::testing::Test {
  HandlerHarness harness;
  test_support::Sshd server;
  test_support::LoginUser user;

  void store(std::uint64_t revision) {
    harness.seed(harness.self_sid(), {kSession, "127.0.0.1", server.port(), user.name(), false}, revision,
                 server.host_key(), user.password());
  }
  // ssh with no configuration of its own; the pipe's host key is new at
  // every service start, so it cannot be known beforehand.
  std::vector<std::string> ssh_options() const {
    const std::string proxy = client_binary() + " --socket " + harness.socket_path() + " connect " + kSession;
    return {"-F", "/dev/null",
            "-o", "ProxyCommand=" + proxy,
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes",
            "-o", "LogLevel=ERROR"};
  }
  test_support::ProgramRun ssh(const std::string &command) const {
    auto args = ssh_options();
    args.insert(args.end(), {"-n", "desktop@session", command});
    return test_support::run_program("/usr/bin/ssh", args);
  }
};

TEST_F(OpensshDesktop, RunsACommandOnTheStoredSessionsServer) {
  ASSERT_TRUE(harness.ok());
  store(1);
  auto run = ssh("echo relayed; whoami");
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "relayed\n" + user.name() + "\n");
  // The desktop ended its session: a clean end, and the target was let go.
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error();
}

TEST_F(OpensshDesktop, ACredentialChangeEndsTheSessionWithItsReason) {
  ASSERT_TRUE(harness.ok());
  store(1);
  test_support::ProgramRun run;
  std::thread desktop([&] { run = ssh("while echo alive; do sleep 0.1; done"); });
  const bool started = server.wait_for_log("Starting session", test_support::kPeerLimit);
  if (started) store(2);  // approved anew elsewhere
  desktop.join();
  ASSERT_TRUE(started) << server.log();
  // The remote loop ends at its next write once its channel is gone; the
  // login user can only be removed after that.
  EXPECT_TRUE(server.wait_for_log("Disconnected from user", test_support::kPeerLimit));
  EXPECT_TRUE(test_support::wait_until_unused(user.name(), test_support::kPeerLimit));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.standard_error.find(":11: " + test_support::openssh_escaped("认证配置已变更")),
            std::string::npos)
      << run.standard_error;
  auto outcome = harness.next_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "认证配置已变更，连接已关闭");
}

// Both directions at full speed at once: the server echoes what it is sent
// while more is still coming. The bridge must keep reading the pipe while
// its write to ssh waits, and the other way round; a copy that waits in one
// write leaves the service and the bridge each blocked on a full pipe.
TEST_F(OpensshDesktop, TheBridgeCarriesATwoWayStreamWhole) {
  ASSERT_TRUE(harness.ok());
  store(1);
  support::TempDir dir;
  const std::string sent = dir.file("sent");
  const std::string back = dir.file("back");
  ASSERT_EQ(test_support::shell_command("head -c 10M /dev/urandom > " + sent).status, 0);
  std::string command =
      "/usr/bin/timeout -s KILL " + std::to_string(test_support::kPeerLimit.count()) + " /usr/bin/ssh";
  for (const auto &option : ssh_options()) command += " '" + option + "'";
  command += " desktop@session cat < " + sent + " > " + back + " 2>" + dir.file("said");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(test_support::shell_command(command).status, 0)
        << test_support::shell_command("cat " + dir.file("said")).output;
    ASSERT_EQ(test_support::shell_command("cmp " + sent + " " + back).status, 0);
  }
}

}  // namespace
}  // namespace handler_test
