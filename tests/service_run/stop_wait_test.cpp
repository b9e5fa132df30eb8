// The stop command against a service that ignores stop: it gives up after
// its checks and leaves the registration alone. The service, told to stop,
// is stopping from then on: a second command does not ask again.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/scm.h"
#include "service/commands.h"
#include "support/run_program.h"
#include "support/service_root.h"

namespace {

using namespace std::chrono_literals;

TEST(StopWait, AServiceThatIgnoresStopIsNeitherWaitedForeverNorDeleted) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(env.register_tool_as_service("stubborn_service", {"--service", "30000"}));
  platform::ServiceManager scm(env.root().path(), platform::virtual_service_accounts());
  ASSERT_TRUE(scm.start_service("VarkoBroker"));
  ASSERT_TRUE(env.wait_for_state(platform::kServiceRunning));

  for (bool uninstall : {false, true}) {
    auto outcome = service::run_stop_or_uninstall(uninstall, {.checks = 3, .interval = 10ms});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "服务仍在停止，不能替换程序");
    EXPECT_TRUE(env.registered());
    EXPECT_EQ(env.state(), platform::kServiceStopPending);
  }
}

}  // namespace
