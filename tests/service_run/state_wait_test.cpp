// A wait on the service counts its pauses between looks, not the time that
// passes meanwhile: a waiter that a busy machine (or a tracer) does not run
// for longer than its whole wait still looks again once it runs, so the
// service it waits for is not failed for time the waiter itself lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/scm.h"
#include "service/commands.h"
#include "support/proxies.h"
#include "support/run_program.h"
#include "support/service_root.h"

namespace {

using namespace std::chrono_literals;

constexpr service::StateWait kWait{.checks = 10, .interval = 100ms};

// Whether `pid` is blocked in poll, as the wait is between its looks.
bool polling(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_poll;
}

bool ended(pid_t pid, int *status) { return ::waitpid(pid, status, WNOHANG) == pid; }

TEST(StateWait, TimeTheWaiterIsHeldDoesNotUseUpItsWait) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  // A registered service, so that the wait watches its status.
  platform::ServiceManager scm(env.root().path(), platform::virtual_service_accounts());
  platform::ServiceConfig config;
  config.display_name = "VarkoBroker";
  config.binary = test_support::reachable_tool("stubborn_service");
  config.arguments = {"--service"};
  config.account = "NT SERVICE\\VarkoBroker";
  ASSERT_TRUE(scm.create_service("VarkoBroker", config));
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
