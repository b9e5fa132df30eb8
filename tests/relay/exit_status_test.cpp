// Exit statuses through the relay where they used to get lost: after a large
// download (end of data queued behind a full socket) and under OpenSSH's
// connection sharing (the client closes its channel right after end of data,
// before the server's exit status has arrived).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/pipe_relay.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using test_support::PipeRelay;
using test_support::shell_command;

std::string relayed_ssh(const PipeRelay &relay, const test_support::LoginUser &user) {
  return relay.client() + " " + user.name() + "@relay";
}

TEST(ExitStatus, SurvivesLargeDownloads) {
  test_support::Sshd server;
  test_support::LoginUser user;
  auto runs = test_support::run_through_relays(server, user, 20, [&](const PipeRelay &relay) {
    return relayed_ssh(relay, user) + " 'head -c 256M /dev/zero' >/dev/null 2>&1";
  });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].status, 0) << "run " << i << runs[i].output;
}

// Forty commands at once over one shared connection, each with its own
// status. Each ends its output well before it exits: the client closes the
// channel as soon as the output has ended, and the status comes after.
TEST(ExitStatus, SurvivesConnectionSharing) {
  test_support::Sshd server({{"ed25519"}, {"MaxSessions 64"}, false});
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.max_relays = 64;
  PipeRelay relay(server, user, limits);
  support::TempDir dir;
  std::string control = "-o ControlPath=" + dir.file("control");
  ASSERT_EQ(shell_command(relay.client("ssh -f -N -o ControlMaster=yes " + control) + " " + user.name() +
                          "@relay </dev/null >/dev/null 2>&1")
                .status,
            0);
  std::string client = "ssh -F /dev/null -o ControlMaster=no " + control + " relay";
  auto run = shell_command(
      "for n in $(seq 1 40); do (" + client +
      " \"exec >&- 2>&-; sleep 0.2; exit $n\" </dev/null >/dev/null 2>&1; echo \"$n $?\") & done; wait");
  (void)shell_command(client + " -O exit >/dev/null 2>&1");
  std::vector<std::string> wrong;
  std::istringstream lines(run.output);
  int count = 0;
  for (int n = 0, status = 0; lines >> n >> status; ++count) {
    if (n != status) wrong.push_back(std::to_string(n) + " -> " + std::to_string(status));
  }
  EXPECT_EQ(count, 40) << run.output;
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

}  // namespace
}  // namespace proxy
