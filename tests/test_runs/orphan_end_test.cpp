// The namespace's init notes how each orphan it reaped ended: a service is
// such an orphan once its starter has gone, and a sweep that finds it gone
// tells from this note a crash or a kill from an end of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support/limits.h"
#include "support/run_ledger.h"

namespace {

// A grandchild left to the init, as the service manager leaves a service;
// it ends with `code`, or by `signal_number` when that is not 0. Whether it
// ends before or after the child between, the init reaps it: a zombie goes
// to the init with the rest of an ending parent's children. Returns its pid
// once the child between has gone.
pid_t start_orphan(int code, int signal_number) {
  int numbers[2];
  if (::pipe(numbers) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(numbers[0]);
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(numbers[1]);
      if (signal_number != 0) ::kill(::getpid(), signal_number);
      ::_exit(code);
    }
    (void)!::write(numbers[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(numbers[1]);
  pid_t orphan = -1;
  if (::read(numbers[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
  ::close(numbers[0]);
  ::waitpid(middle, nullptr, 0);
  return orphan;
}

TEST(OrphanEnd, TheInitNotesHowEachOrphanEnded) {
  if (!test_support::runs_with_ledger()) GTEST_SKIP() << "only a run with a ledger notes ends";
  struct Case {
    const char *name;
    int code;
    int signal_number;
  } cases[] = {{"exits with 7", 7, 0}, {"killed by SIGUSR1", 0, SIGUSR1}};
  for (const Case &c : cases) {
    const pid_t orphan = start_orphan(c.code, c.signal_number);
    ASSERT_GT(orphan, 0) << c.name;
    const std::optional<int> status = test_support::ended_status_of(orphan, test_support::kPeerLimit);
    ASSERT_TRUE(status) << c.name << ": no end noted for " << orphan;
    if (c.signal_number != 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << c.name << ": " << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.code) << c.name << ": " << *status;
    }
  }
}

}  // namespace
