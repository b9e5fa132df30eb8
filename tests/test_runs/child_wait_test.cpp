// wait_for_child, which every bounded wait for a test's own child goes
// through: a child that has ended is reaped with its status, also when no
// time is left; one still running at the limit is killed and reaped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "support/run_program.h"

namespace {

using namespace std::chrono_literals;

// A child that ends with `code` at once, or never (-1).
pid_t start_child(int code) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (code < 0) {
      for (;;) ::pause();
    }
    ::_exit(code);
  }
  return pid;
}

// Waits until the child has ended without reaping it.
bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildWait, EndedChildrenAreReapedWithTheirStatusAndHungOnesKilledAtTheLimit) {
  struct Case {
    const char *name;
    int code;  // -1: never ends
    bool ended_first;
    std::chrono::milliseconds limit;
    std::optional<int> exit_code;
  } cases[] = {
      {"ended, no time left", 3, true, 0ms, 3},
      {"ends within the limit", 0, false, test_support::kProgramLimit, 0},
      {"still running, no time left", -1, false, 0ms, std::nullopt},
      {"still running at a short limit", -1, false, 50ms, std::nullopt},
  };
  for (const auto &c : cases) {
    const pid_t pid = start_child(c.code);
    ASSERT_GT(pid, 0) << c.name;
    if (c.ended_first) {
      ASSERT_TRUE(ended_unreaped(pid)) << c.name;
    }
    const std::optional<int> status = test_support::wait_for_child(pid, c.limit);
    std::optional<int> exit_code;
    if (status && WIFEXITED(*status)) exit_code = WEXITSTATUS(*status);
    EXPECT_EQ(exit_code, c.exit_code) << c.name;
    EXPECT_TRUE(reaped(pid)) << c.name;
  }
}

TEST(ChildWait, AReapedPidIsNothingToWaitFor) {
  const pid_t pid = start_child(0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(test_support::wait_for_child(pid, 0ms), std::nullopt);
}

}  // namespace
