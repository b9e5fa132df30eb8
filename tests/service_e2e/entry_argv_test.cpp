// The command-line table as the real executable answers it: what reaches
// standard error and the exit code.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string kDefault = "请通过 Varko 或安装程序管理凭据服务";
const std::string kBadPid = "调用者无效";
const std::string kBadOperation = "安装操作 ID 无效";

struct Case {
  std::vector<std::string> args;
  std::string stderr_line;  // exact line the entry itself writes, or "" for "a mode ran"
  int exit_code;
};

TEST(EntryCommandLine, RealBinaryAnswersTheTable) {
  const std::vector<Case> cases = {
      {{}, kDefault, 1},
      {{"--MANAGE", "t"}, kDefault, 1},
      {{"--bogus"}, kDefault, 1},
      {{"--stop", "extra"}, kDefault, 1},
      {{"--update"}, kDefault, 1},
      {{"--manage", "t", "--theme", "Dark"}, "确认窗口主题无效", 1},
      {{"--launch-desktop", "-42"}, kBadPid, 1},
      {{"--launch-desktop", "4294967296"}, kBadPid, 1},
      {{"--launch-desktop", " 42"}, kBadPid, 1},
      {{"--launch-desktop", ""}, kBadPid, 1},
      {{"--launch-desktop", "+"}, kBadPid, 1},
      {{"--launch-desktop", "nope", "nope"}, kBadOperation, 1},
      {{"--deploy-desktop", "d", "1", "upgrade"}, kDefault, 1},
  };
  for (const auto &c : cases) {
    auto run = test_support::run_program(test_support::broker_binary(), c.args);
    EXPECT_EQ(run.standard_error, c.stderr_line + "\n") << testing::PrintToString(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << testing::PrintToString(c.args);
    EXPECT_EQ(run.standard_output, "") << testing::PrintToString(c.args);
  }
}

TEST(EntryCommandLine, AcceptedPidsReachTheMode) {
  for (const std::string pid : {"+42", "4294967295", "0"}) {
    auto run = test_support::run_program(test_support::broker_binary(), {"--desktop-candidates", pid});
    EXPECT_NE(run.standard_error, kBadPid + "\n") << pid;
    EXPECT_NE(run.standard_error, kDefault + "\n") << pid;
  }
}

TEST(EntryCommandLine, BrokenStandardErrorKeepsTheExitCode) {
  // Standard error is a pipe nobody reads any more: the failure text cannot
  // be written, yet the process must end by its code, not by a signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::string binary = test_support::broker_binary();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 2);
    ::execl(binary.c_str(), binary.c_str(), "--bogus", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
