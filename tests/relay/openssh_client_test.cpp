#include <gtest/gtest.h>

#include "support/pipe_relay.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using test_support::PipeRelay;
using test_support::shell_command;

// sshd writes the bytes of a disconnect description outside ASCII as octal escapes.
std::string as_sshd_logs(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out;
}

std::string error_of(const std::optional<common::Status> &status) {
  if (!status) return "still running";
  return *status ? "" : status->error();
}

TEST(OpensshClient, CommandsGetTheirOutputAndExitStatus) {
  test_support::Sshd server;
  test_support::LoginUser user;
  test_support::TempDir dir;
  struct Case {
    const char *command;
    const char *output;
    const char *error;
    int status;
  } cases[] = {
      {"echo hello", "hello\n", "", 0},
      {"exit 3", "", "", 3},
      {"echo to-stderr >&2; echo out", "out\n", "to-stderr\n", 0},
      {"head -c 3000000 /dev/zero | wc -c", "3000000\n", "", 0},
  };
  for (const auto &c : cases) {
    PipeRelay relay(server, user);
    // The test user has no home directory: sshd says so first on standard error.
    auto run = shell_command("ssh " + relay.ssh_options() + " " + user.name() + "@relay '" + c.command +
                             "' 2>" + dir.file("err"));
    EXPECT_EQ(run.output, c.output) << c.command;
    EXPECT_TRUE(shell_command("cat " + dir.file("err")).output.ends_with(c.error)) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
    EXPECT_EQ(error_of(relay.result(5s)), "") << c.command;
  }
  EXPECT_TRUE(server.wait_for_log(":11: " + as_sshd_logs("客户端已断开"), 5s)) << server.log();
}

}  // namespace
}  // namespace proxy
