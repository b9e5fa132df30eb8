// A wait on the service counts its pauses between looks, not the time that
// passes meanwhile: a waiter that a busy machine (or a tracer) does not run
// for longer than its whole wait still looks again once it runs, so the
// service it waits for is not failed for time the waiter itself lost.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "service/commands.h"
#include "support/service_root.h"

namespace {

using namespace std::chrono_literals;

constexpr service::StateWait kWait{.checks = 10, .interval = 100ms};

// Runs the traced `waiter` (stopped at its start, see below) until it
// leaves its first pause in poll, and holds it there for `hold`, as a
// machine too busy to run it would: that pause then lasts `hold` by the
// clock. Held at the pause's end, not somewhere within it, so that where
// the hold lands does not depend on how soon this process gets to it. The
// waiter is let go (detached) before this returns; false when it never
// paused.
bool hold_after_first_pause(pid_t waiter, std::chrono::milliseconds hold) {
  int status = 0;
  if (::waitpid(waiter, &status, 0) != waiter || !WIFSTOPPED(status)) return false;
  if (::ptrace(PTRACE_SETOPTIONS, waiter, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
    return false;
  bool in_pause = false;
  // The stop at its start goes unseen; a signal met on the way is passed on.
  long pass_on = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, waiter, nullptr, pass_on) != 0) return false;
    if (::waitpid(waiter, &status, 0) != waiter || !WIFSTOPPED(status)) return false;
    pass_on = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    if (pass_on != 0) continue;
    __ptrace_syscall_info call{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, waiter, sizeof call, &call) <= 0) return false;
    // The pause: poll on the status watch's two descriptors.
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
      in_pause = call.entry.nr == SYS_poll && call.entry.args[1] == 2;
    } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && in_pause) {
      break;
    }
  }
  std::this_thread::sleep_for(hold);
  return ::ptrace(PTRACE_DETACH, waiter, nullptr, nullptr) == 0;
}

// The waiter looks once, pauses and is held at that pause's end for three
// times its whole wait; what it waits for is there from its third look on.
// A wait that counts its pauses has used two of its ten by its second
// look, and looks once more; one that counts the time that passed has run
// out by then. The looks are counted by the waiter itself, so the verdict
// does not depend on when this process runs.
TEST(StateWait, TimeTheWaiterIsHeldDoesNotUseUpItsWait) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  // A registered service, so that the wait watches its status.
  ASSERT_TRUE(env.register_tool_as_service("stubborn_service", {"--service"}));
  int looks[2];
  ASSERT_EQ(::pipe2(looks, O_CLOEXEC), 0);
  platform::UniqueFd looks_read(looks[0]), looks_write(looks[1]);

  const pid_t parent = ::getpid();
  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    int count = 0;
    const bool seen = service::wait_for_service_state(kWait, [&] {
      [[maybe_unused]] auto told = ::write(looks_write.get(), "l", 1);
      return ++count >= 3;
    });
    ::_exit(seen ? 0 : 1);
  }
  looks_write.reset();
  const bool held = hold_after_first_pause(waiter, 3 * kWait.checks * kWait.interval);
  int status = 0;
  if (!held) ::kill(waiter, SIGKILL);
  ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  ASSERT_TRUE(held) << "the wait never paused in poll";
  std::string seen_looks;
  char buffer[16];
  for (ssize_t n; (n = ::read(looks_read.get(), buffer, sizeof buffer)) > 0;)
    seen_looks.append(buffer, static_cast<std::size_t>(n));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the wait ended with the time the waiter was held, after "
                                    << seen_looks.size() << " looks";
  EXPECT_EQ(seen_looks.size(), 3u);
}

}  // namespace
