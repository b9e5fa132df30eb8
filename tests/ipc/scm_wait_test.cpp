// Waiting for a service's state: a watch on the service's status wakes at
// its changes, and a service that said "stopped" can be started again
// while its process is still on its way out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/scm.h"
#include "support/ipc_fixtures.h"

namespace {

using platform::ServiceManager;
using platform::ServiceStatusWatch;
using test_support::IpcTestRoot;

constexpr std::string_view kService = "VarkoBroker";
// Generous: only a broken watch ever waits this long.
constexpr auto kLimit = std::chrono::seconds(60);

class ServiceWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.display_name = "VarkoBroker";
    config_.binary = root_.install_test_service();
    config_.account = "NT SERVICE\\VarkoBroker";
  }

  void TearDown() override {
    if (auto status = manager_.query_status(kService); status && status->process_id != 0) {
      if (auto process = platform::open_process(status->process_id)) {
        (void)platform::terminate_process(*process);
        platform::wait_process_exit(*process, 5000);
      }
    }
  }

  // The status once it is in `state`, looked at again at every change.
  platform::ServiceStatusProcess wait_for(std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      ServiceStatusWatch watch(root_.path(), kService);
      EXPECT_TRUE(watch.valid());
      auto status = manager_.query_status(kService);
      if ((status && status->status.current_state == state) || !watch.wait_until(deadline))
        return status ? *status : platform::ServiceStatusProcess{};
    }
  }

  IpcTestRoot root_;
  platform::ServiceConfig config_;
  ServiceManager manager_{root_.path(), [](std::string_view) -> platform::Win32Result<platform::AccountSpec> {
                            return test_support::ipc_service_account();
                          }};
};

TEST_F(ServiceWaitTest, AWatchWakesAtTheStartAndTheStopAndOnlyThen) {
  config_.arguments = {"--service"};
  ASSERT_TRUE(manager_.create_service(kService, config_));
  {
    ServiceStatusWatch quiet(root_.path(), kService);
    EXPECT_FALSE(quiet.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  ServiceStatusWatch before_start(root_.path(), kService);
  ASSERT_TRUE(manager_.start_service(kService));
  EXPECT_TRUE(before_start.wait_until(std::chrono::steady_clock::now() + kLimit));
  auto running = wait_for(platform::kServiceRunning);
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);

  ServiceStatusWatch before_stop(root_.path(), kService);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  EXPECT_TRUE(before_stop.wait_until(std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(wait_for(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
}

// The stopped service's process takes a while to exit after its last
// report, as a real one does when it lets go of what it held: a start in
// that moment is a start, not "already running".
TEST_F(ServiceWaitTest, StartsAgainWhileTheStoppedProcessIsOnItsWayOut) {
  config_.arguments = {"--service", "--linger-ms=500"};
  ASSERT_TRUE(manager_.create_service(kService, config_));
  ASSERT_TRUE(manager_.start_service(kService));
  auto first = wait_for(platform::kServiceRunning);
  ASSERT_EQ(first.status.current_state, platform::kServiceRunning);
  auto process = platform::open_process(first.process_id);
  ASSERT_TRUE(process);

  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  ASSERT_EQ(wait_for(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
  ASSERT_TRUE(platform::process_alive(*process));
  auto again = manager_.start_service(kService);
  ASSERT_TRUE(again) << again.error();
  auto second = wait_for(platform::kServiceRunning);
  EXPECT_EQ(second.status.current_state, platform::kServiceRunning);
  EXPECT_NE(second.process_id, first.process_id);
  EXPECT_FALSE(platform::process_alive(*process));
}

}  // namespace
