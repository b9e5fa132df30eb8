// Exit statuses through the relay where they used to get lost: after a large
// download (end of data queued behind a full socket) and under OpenSSH's
// connection sharing (the client closes its channel right after end of data,
// before the server's exit status has arrived, which may be long after).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/limits.h"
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

// A connection shared by OpenSSH's clients (ControlMaster) and commands run
// over it at once, each of which closes its output at once and exits with
// its number only when the test releases it. The client of each closes its
// channel as soon as the output has ended, and waits for the status.
class SharedConnection {
 public:
  // `client`: a client command line that reaches the server, given its
  // options first; `destination`: what follows it.
  SharedConnection(const std::function<std::string(const std::string &)> &client, std::string destination)
      : control_("-o ControlPath=" + dir_.file("control")), gates_(dir_.file("gates")) {
    // The login user leaves its marks in the gates' directory.
    ::chmod(dir_.path().c_str(), 0711);
    ::mkdir(gates_.c_str(), 0777);
    ::chmod(gates_.c_str(), 0777);
    started_ = shell_command(client("ssh -f -N -o ControlMaster=yes " + control_) + " " + destination +
                             " </dev/null >/dev/null 2>&1")
                   .status == 0;
  }
  ~SharedConnection() {
    end();
    while (!open_gates_.empty()) release(open_gates_.begin()->first);
    for (auto &runner : runners_) runner.join();
  }
  bool started() const { return started_; }

  // Starts command `n` (its status is n) on the shared connection. Its
  // gate is a FIFO the test holds open for writing, so that the command's
  // read waits there until the test closes it.
  void start(int n) {
    const std::string gate = gates_ + "/go." + std::to_string(n);
    ::mkfifo(gate.c_str(), 0666);
    ::chmod(gate.c_str(), 0666);
    open_gates_[n] = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    const std::string command = "exec >&- 2>&-; : > " + gates_ + "/closed." + std::to_string(n) +
                                "; read x < " + gate + "; exit " + std::to_string(n);
    runners_.emplace_back([this, n, command] {
      (void)shell_command(client() + " '" + command + "' </dev/null >/dev/null 2>&1; echo \"" +
                          std::to_string(n) + " $?\" >> " + dir_.file("results"));
    });
  }
  // Runs `command` on the shared connection now: its status.
  int run(const std::string &command) const {
    return shell_command(client() + " '" + command + "' </dev/null >/dev/null 2>&1").status;
  }
  // Every command started has closed its output.
  bool all_closed(std::chrono::milliseconds limit) const {
    return test_support::eventually(
        [&] {
          for (const auto &[n, gate] : open_gates_) {
            (void)gate;
            if (::access((gates_ + "/closed." + std::to_string(n)).c_str(), F_OK) != 0) return false;
          }
          return true;
        },
        limit);
  }
  // Lets command `n` exit: its read ends with the last writer gone.
  void release(int n) {
    auto gate = open_gates_.find(n);
    if (gate == open_gates_.end()) return;
    if (gate->second >= 0) ::close(gate->second);
    open_gates_.erase(gate);
  }
  // How each ended command's client ended, by number.
  std::map<int, int> results() const {
    std::map<int, int> ended;
    std::ifstream in(dir_.file("results"));
    for (int n = 0, status = 0; in >> n >> status;) ended[n] = status;
    return ended;
  }
  // Waits at most `limit` for `count` clients to have ended.
  bool wait_for_results(std::size_t count, std::chrono::milliseconds limit) const {
    return test_support::eventually([&] { return results().size() >= count; }, limit);
  }
  // Ends the master, which ends the session.
  void end() {
    if (started_) (void)shell_command(client() + " -O exit >/dev/null 2>&1");
    started_ = false;
  }

 private:
  std::string client() const { return "ssh -F /dev/null -o ControlMaster=no " + control_ + " shared"; }

  support::TempDir dir_;
  std::string control_;
  std::string gates_;
  bool started_ = false;
  std::map<int, int> open_gates_;
  std::vector<std::thread> runners_;
};

// Well past the wait for a status that the relay once gave a closed channel.
constexpr auto kLongAfterTheClose = 5s;

// The statuses of `count` commands released long after their clients
// closed their channels; none of the clients may end before.
std::map<int, int> statuses_released_late(SharedConnection &shared, int count) {
  for (int n = 1; n <= count; ++n) shared.start(n);
  EXPECT_TRUE(shared.all_closed(test_support::kPeerLimit));
  EXPECT_FALSE(shared.wait_for_results(1, kLongAfterTheClose)) << testing::PrintToString(shared.results());
  for (int n = 1; n <= count; ++n) shared.release(n);
  EXPECT_TRUE(shared.wait_for_results(static_cast<std::size_t>(count), test_support::kPeerLimit));
  return shared.results();
}

TEST(ExitStatus, ComesHoweverLongTheCommandOutlivesItsOutput) {
  test_support::Sshd server;
  test_support::LoginUser user;
  std::map<int, int> expected;
  for (int n = 1; n <= 8; ++n) expected[n] = n;
  {
    SCOPED_TRACE("straight to the sshd");
    SharedConnection shared([&](const std::string &options) { return server.direct_client(options); },
                            user.name() + "@direct");
    ASSERT_TRUE(shared.started());
    EXPECT_EQ(statuses_released_late(shared, 8), expected);
  }
  SCOPED_TRACE("through the relay");
  PipeRelay relay(server, user);
  SharedConnection shared([&](const std::string &options) { return relay.client(options); },
                          user.name() + "@relay");
  ASSERT_TRUE(shared.started());
  EXPECT_EQ(statuses_released_late(shared, 8), expected);
}

// A channel the desktop closed still holds its place among the session's
// relays until the server closes it too.
TEST(ExitStatus, AChannelWaitingForItsStatusCountsAmongTheRelays) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.max_relays = 2;
  PipeRelay relay(server, user, limits);
  SharedConnection shared([&](const std::string &options) { return relay.client(options); },
                          user.name() + "@relay");
  ASSERT_TRUE(shared.started());
  shared.start(1);
  shared.start(2);
  ASSERT_TRUE(shared.all_closed(test_support::kPeerLimit));
  EXPECT_EQ(shared.run("exit 5"), 255);  // the channel is refused
  shared.release(1);
  shared.release(2);
  ASSERT_TRUE(shared.wait_for_results(2, test_support::kPeerLimit));
  EXPECT_EQ(shared.results(), (std::map<int, int>{{1, 1}, {2, 2}}));
  EXPECT_EQ(shared.run("exit 5"), 5);
}

// A server that never closes such a channel: the end of the desktop's
// session ends the relay all the same, and its client with it.
TEST(ExitStatus, AChannelTheServerKeepsEndsWithTheSession) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  SharedConnection shared([&](const std::string &options) { return relay.client(options); },
                          user.name() + "@relay");
  ASSERT_TRUE(shared.started());
  shared.start(1);
  ASSERT_TRUE(shared.all_closed(test_support::kPeerLimit));
  shared.end();
  auto result = relay.result(test_support::kPeerLimit);
  ASSERT_TRUE(result.has_value()) << "the relay still runs";
  EXPECT_TRUE(*result) << result->error();
  EXPECT_TRUE(shared.wait_for_results(1, test_support::kPeerLimit));
  EXPECT_EQ(shared.results(), (std::map<int, int>{{1, 255}}));
}

}  // namespace
}  // namespace proxy
