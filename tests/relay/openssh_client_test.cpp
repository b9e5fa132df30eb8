#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/ipc_fixtures.h"
#include "support/pipe_relay.h"
#include "support/run_program.h"
#include "support/sshd.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using test_support::PipeRelay;
using test_support::shell_command;

// A shell command whose standard input stays open (so a remote cat waits)
// and whose output goes to a file.
class Spawned {
 public:
  Spawned(const std::string &command, const std::string &output_file) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(input[0], 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ~Spawned() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) (void)test_support::wait_for_child(pid_);
  }
  // Writes to the command's standard input, which stays open.
  void type(const std::string &text) const {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = ::write(input_, text.data() + done, text.size() - done);
      if (wrote <= 0) return;
      done += static_cast<std::size_t>(wrote);
    }
  }
  // Waits at most `limit` for the command to end, without closing its
  // input: its exit code, or nothing when it had to be killed at the limit.
  std::optional<int> wait_for(std::chrono::milliseconds limit = test_support::kProgramLimit) {
    const std::optional<int> status = test_support::wait_for_child(std::exchange(pid_, -1), limit);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

std::string error_of(const std::optional<common::Status> &status) {
  if (!status) return "still running";
  return *status ? "" : status->error();
}

std::string ssh(const PipeRelay &relay, const test_support::LoginUser &user, const std::string &options,
                const std::string &command) {
  return relay.client("ssh " + options) + " " + user.name() + "@relay " + command;
}

TEST(OpensshClient, CommandsGetTheirOutputAndExitStatus) {
  test_support::Sshd server;
  test_support::LoginUser user;
  support::TempDir dir;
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
    auto run =
        shell_command(relay.client() + " " + user.name() + "@relay '" + c.command + "' 2>" + dir.file("err"));
    EXPECT_EQ(run.output, c.output) << c.command;
    EXPECT_TRUE(shell_command("cat " + dir.file("err")).output.ends_with(c.error)) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
    EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "") << c.command;
  }
  EXPECT_TRUE(
      server.wait_for_log(":11: " + test_support::openssh_escaped("客户端已断开"), test_support::kPeerLimit))
      << server.log();
}

// Both directions full at once: the remote cat can only go on reading while
// its output is being taken, so a relay that stalled a whole session on one
// full queue would hang here.
// Environment requests come without asking for a reply, the command after
// them with one; the server answers each in turn, refusing a name it does
// not accept. The client must get the same as straight from the sshd: the
// command's output and status, whatever became of the variables.
TEST(OpensshClient, RefusedVariablesLeaveTheCommandItsAnswer) {
  test_support::Sshd server({{"ed25519"}, {"AcceptEnv VARKO_ACCEPTED"}, false});
  test_support::LoginUser user;
  support::TempDir dir;
  struct Case {
    const char *name;
    const char *options;
    const char *command;  // empty: a login shell reading the input
    const char *input;
    const char *output;
    int status;
  } cases[] = {
      {"refused, then exec", "-o SendEnv=LANG", "echo hi; exit 3", "", "hi\n", 3},
      {"set and refused, then exec", "-o SetEnv=VARKO_REFUSED=one", "echo hi; exit 3", "", "hi\n", 3},
      {"refused, then a shell", "-T -o SetEnv=VARKO_REFUSED=one", "", "echo hi; exit 3", "hi\n", 3},
      {"accepted", "-o SetEnv=VARKO_ACCEPTED=one", "echo $VARKO_ACCEPTED; exit 4", "", "one\n", 4},
      {"accepted and refused", "-o 'SetEnv=VARKO_REFUSED=two VARKO_ACCEPTED=one' -o SendEnv=LANG",
       "echo $VARKO_ACCEPTED-$VARKO_REFUSED", "", "one-\n", 0},
  };
  dir.write("input", "");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("input", c.input);
    const std::string tail = std::string(" ") + c.options + " " + user.name() + "@server" +
                             (*c.command != 0 ? std::string(" '") + c.command + "'" : std::string()) + " <" +
                             dir.file("input") + " 2>/dev/null";
    auto direct = shell_command("LANG=C.UTF-8 " + server.direct_client() + tail);
    EXPECT_EQ(direct.output, c.output);
    EXPECT_EQ(direct.status, c.status);
    PipeRelay relay(server, user);
    auto relayed = shell_command("LANG=C.UTF-8 " + relay.client() + tail);
    EXPECT_EQ(relayed.output, direct.output);
    EXPECT_EQ(relayed.status, direct.status);
  }
}

TEST(OpensshClient, EchoesLargeDataBothWays) {
  test_support::Sshd server;
  test_support::LoginUser user;
  support::TempDir dir;
  ASSERT_EQ(shell_command("head -c 40000000 /dev/urandom > " + dir.file("in")).status, 0);
  PipeRelay relay(server, user);
  auto run = shell_command(ssh(relay, user, "", "cat") + " < " + dir.file("in") + " 2>/dev/null | cmp - " +
                           dir.file("in") + " && echo same");
  EXPECT_EQ(run.output, "same\n");
  EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "");
}

// End of data follows all of the data: an end of data that overtook the
// last bytes made the server refuse them and the exit status never came.
// The race needs many uploads to show, so several are sent.
TEST(OpensshClient, UploadsArriveWholeBeforeTheirEnd) {
  test_support::Sshd server;
  test_support::LoginUser user;
  auto runs = test_support::run_through_relays(server, user, 10, [&](const PipeRelay &relay) {
    return "head -c 64M /dev/zero | " + ssh(relay, user, "", "'wc -c'") + " 2>/dev/null";
  });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].output, "67108864\n") << i;
    EXPECT_EQ(runs[i].status, 0) << i;
  }
}

TEST(OpensshClient, KilledCommandReportsItsSignal) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  auto run = shell_command(ssh(relay, user, "-v", "'kill -TERM $$'") + " 2>&1");
  EXPECT_NE(run.output.find("rtype exit-signal"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("rtype exit-status"), std::string::npos) << run.output;
  EXPECT_EQ(run.status, 255);
}

TEST(OpensshClient, InteractiveShellOnATerminal) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  support::TempDir dir;
  const std::string output = dir.file("out");
  Spawned client(ssh(relay, user, "-tt", ""), output);
  // Typed once the shell shows its prompt, as a person would: what reaches
  // a terminal before its shell has started may be thrown away by the
  // shell's start-up, and the shell would then wait for ever.
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::read_text_file(output).find("$ ") != std::string::npos;
  })) << test_support::read_text_file(output);
  client.type("echo $((6*7)); tty\nexit 5\n");
  EXPECT_EQ(client.wait_for(test_support::kPeerLimit), std::optional<int>(5))
      << test_support::read_text_file(output);
  EXPECT_NE(test_support::read_text_file(output).find("42\r\n/dev/pts/"), std::string::npos)
      << test_support::read_text_file(output);
  EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "");
}

TEST(OpensshClient, SftpCopiesAFileBothWays) {
  test_support::Sshd server;
  test_support::LoginUser user;
  support::TempDir local;
  support::TempDir remote;
  ASSERT_EQ(shell_command("chmod 0777 " + remote.path()).status, 0);
  ASSERT_EQ(shell_command("head -c 5000000 /dev/urandom > " + local.file("sent")).status, 0);
  local.write("batch", "put " + local.file("sent") + " " + remote.file("stored") + "\nget " +
                           remote.file("stored") + " " + local.file("back") + "\n");
  PipeRelay relay(server, user);
  auto run =
      shell_command(relay.client("sftp -b " + local.file("batch")) + " " + user.name() + "@relay 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  auto sums = shell_command("cd " + local.path() + " && sha256sum < sent && sha256sum < back");
  ASSERT_EQ(sums.output.size(), 2 * 68u) << sums.output;
  EXPECT_EQ(sums.output.substr(0, 68), sums.output.substr(68));
  EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "");
}

TEST(OpensshClient, OnlyTheSftpSubsystemReachesTheServer) {
  test_support::Sshd server({{"ed25519"}, {"Subsystem SFTP /usr/lib/openssh/sftp-server"}, false});
  test_support::LoginUser user;
  for (const char *name : {"SFTP", "sftp\\ ", "shell"}) {
    PipeRelay relay(server, user);
    auto run = shell_command(ssh(relay, user, "-s", std::string("'") + name + "'") + " 2>&1 </dev/null");
    EXPECT_NE(run.output.find("subsystem request failed on channel 0"), std::string::npos)
        << name << run.output;
    EXPECT_EQ(run.status, 255) << name;
  }
  EXPECT_EQ(server.log().find("subsystem request"), std::string::npos) << server.log();
}

// A server that stops answering is given up after a few unanswered
// keep-alives, and the user's command ends instead of hanging.
TEST(OpensshClient, FrozenServerIsGivenUp) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.keepalive_interval = 200ms;
  limits.keepalive_limit = 2;
  PipeRelay relay(server, user, limits);
  support::TempDir dir;
  // The client's own log (-v) shows how far it got should the session not start.
  Spawned client(ssh(relay, user, "-v", "cat"), dir.file("out"));
  ASSERT_TRUE(server.wait_for_log("Starting session: command", test_support::kPeerLimit))
      << server.log() << shell_command("cat " + dir.file("out")).output;
  // An idle but healthy session is kept alive, and the server answers.
  EXPECT_TRUE(server.wait_for_log("rtype keepalive@openssh.com want_reply 1", test_support::kPeerLimit))
      << server.log();
  server.freeze(true);
  std::optional<int> status = client.wait_for(test_support::kPeerLimit);
  server.freeze(false);
  EXPECT_EQ(status, std::optional<int>(255));
}

// Sessions started together each begin as soon as their client asks: not
// when a timer fires (the keep-alive, which would rescue a lost wake-up
// after 30 s, is put out of reach), and whatever the caller's shell does
// when it starts (here its ~/.bashrc reads standard input, which for a
// ProxyCommand given a socket lasts as long as the client).
TEST(OpensshClient, SessionsStartedTogetherWaitForNothingOfTheCallersShell) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeSessionLimits limits;
  limits.keepalive_interval = std::chrono::hours(1);
  support::TempDir home;
  home.write(".bashrc", "cat >/dev/null\n");
  const std::string caller = "env -u SHLVL HOME=" + home.path() + " SHELL=/bin/bash ";
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<PipeRelay>> relays;
  std::vector<std::unique_ptr<Spawned>> clients;
  for (int i = 0; i < kSessions; ++i) {
    relays.push_back(std::make_unique<PipeRelay>(server, user, limits));
    clients.push_back(std::make_unique<Spawned>(caller + ssh(*relays.back(), user, "-n", "echo started"),
                                                home.file("out" + std::to_string(i))));
  }
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPeerLimit;
  for (int i = 0; i < kSessions; ++i) {
    const std::string output = home.file("out" + std::to_string(i));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_EQ(clients[i]->wait_for(std::max(left, 0ms)), std::optional<int>(0))
        << "session " << i << ": " << shell_command("cat " + output).output;
    EXPECT_NE(shell_command("cat " + output).output.find("started\n"), std::string::npos) << "session " << i;
  }
}

TEST(OpensshClient, CredentialChangeEndsBothSessions) {
  test_support::Sshd server;
  test_support::LoginUser user;
  PipeRelay relay(server, user);
  support::TempDir dir;
  std::thread change([&] {
    EXPECT_TRUE(server.wait_for_log("Starting session: command", test_support::kPeerLimit))
        << server.log() << shell_command("cat " + dir.file("out")).output;
    relay.change_credentials();
  });
  // The remote cat ends when its channel closes, so nothing outlives the test user.
  Spawned client(ssh(relay, user, "-v", "cat"), dir.file("out"));
  EXPECT_EQ(client.wait_for(), std::optional<int>(255));
  change.join();
  std::string output = shell_command("cat " + dir.file("out")).output;
  EXPECT_NE(output.find(":11: " + test_support::openssh_escaped("认证配置已变更")), std::string::npos)
      << output;
  EXPECT_EQ(error_of(relay.result(test_support::kPeerLimit)), "认证配置已变更，连接已关闭");
  EXPECT_TRUE(
      server.wait_for_log(":11: " + test_support::openssh_escaped("客户端已断开"), test_support::kPeerLimit))
      << server.log();
}

}  // namespace
}  // namespace proxy
