// A wait on the service counts its pauses between looks, not the time that
// passes meanwhile: a waiter that a busy machine (or a tracer) does not run
// for longer than its whole wait still looks again once it runs, so the
// service it waits for is not failed for time the waiter itself lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "service/commands.h"
#include "support/process_hold.h"
#include "support/proxies.h"
#include "support/service_root.h"

namespace {

using namespace std::chrono_literals;

constexpr service::StateWait kWait{.checks = 10, .interval = 100ms};

// Whether `pid` is blocked in poll, as the wait is between its looks.
bool polling(pid_t pid) {
  const auto calls = test_support::blocked_calls(pid);
  return !calls.empty() && calls.front().number == test_support::kPollCall;
}

bool ended(pid_t pid, int *status) { return ::waitpid(pid, status, WNOHANG) == pid; }

TEST(StateWait, TimeTheWaiterIsHeldDoesNotUseUpItsWait) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  // A registered service, so that the wait watches its status.
  ASSERT_TRUE(env.register_tool_as_service("stubborn_service", {"--service"}));
  support::TempDir scratch;
  const std::string reached = scratch.file("reached");

  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    const bool seen =
        service::wait_for_service_state(kWait, [&] { return std::filesystem::exists(reached); });
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(test_support::eventually([&] { return polling(waiter); })) << "the wait never began";
  ::kill(waiter, SIGSTOP);
  ASSERT_EQ(::waitpid(waiter, &status, WUNTRACED), waiter);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Held for three times its whole wait: the time a busy machine takes.
  std::this_thread::sleep_for(3 * kWait.checks * kWait.interval);
  ::kill(waiter, SIGCONT);
  // It looks again, and goes on waiting, before what it waits for comes.
  ASSERT_TRUE(test_support::eventually([&] { return polling(waiter) || ended(waiter, &status); }));
  std::ofstream(reached).put('1');
  if (!WIFEXITED(status)) {
    ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the wait ended with the time the waiter was held";
}

}  // namespace
