// The stop command against a service that does not stop: it gives up after
// its checks and leaves the registration alone, and says which way the
// service was (still stopping, or still starting and so never asked). A
// service told to stop reads stopping from then on, and the next command
// lets that stop run its course; only a stop that the manager kept but
// never sent (its sender killed in between) is asked again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/scm.h"
#include "service/commands.h"
#include "support/limits.h"
#include "support/run_program.h"
#include "support/service_root.h"

namespace {

using namespace std::chrono_literals;

constexpr service::StateWait kShortWait{.checks = 3, .interval = 10ms};

// How many controls the stubborn service has logged.
int controls_in(const std::string &log) {
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

TEST(StopWait, AServiceThatIgnoresStopIsNeitherWaitedForeverNorDeletedNorAskedTwice) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  // The service's account writes the log.
  const std::string log = env.root().native("controls.log");
  std::ofstream(log).flush();
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  ASSERT_TRUE(env.register_tool_as_service("stubborn_service", {"--service", "30000", log}));
  platform::ServiceManager scm(env.root().path(), platform::virtual_service_accounts());
  ASSERT_TRUE(scm.start_service("VarkoBroker"));
  ASSERT_TRUE(env.wait_for_state(platform::kServiceRunning));
  const std::string record = env.root().native("services/VarkoBroker/stop-");

  // The stop, the uninstall after it, and the uninstall once the record is
  // back under its first name, as a sender killed before its mark that the
  // stop was sent leaves it: how many controls went by then.
  int asked = 0;
  for (int sent : {1, 1, 2}) {
    if (asked == 2) {
      ASSERT_EQ(std::rename((record + "sent").c_str(), (record + "requested").c_str()), 0);
    }
    auto outcome = service::run_stop_or_uninstall(asked > 0, kShortWait);
    ++asked;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), service::kStillStoppingText);
    EXPECT_TRUE(env.registered());
    EXPECT_EQ(env.state(), platform::kServiceStopPending);
    EXPECT_TRUE(test_support::eventually([&] { return controls_in(log) >= sent; }))
        << "command " << asked << " did not ask the service to stop";
    EXPECT_EQ(controls_in(log), sent) << "after command " << asked;
  }
}

// A service that stays starting past the wait refuses the stop, and nothing
// asks it again once the command has given up: it is said to be starting,
// not stopping.
TEST(StopWait, AServiceStillStartingWhenTheWaitEndsIsSaidToBeStarting) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(env.register_tool_as_service("varko_test_service", {"--service", "--stay-pending"}));
  platform::ServiceManager scm(env.root().path(), platform::virtual_service_accounts());
  ASSERT_TRUE(scm.start_service("VarkoBroker"));
  ASSERT_TRUE(env.wait_for_state(platform::kServiceStartPending));
  auto outcome = service::run_stop_or_uninstall(false, kShortWait);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), service::kStillStartingText);
  EXPECT_EQ(env.state(), platform::kServiceStartPending);
  EXPECT_TRUE(env.registered());
}

}  // namespace
