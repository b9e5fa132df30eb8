// What the service commands and the service refuse: callers without
// elevation, an unconfirmed repair, and a service account that is not its
// own virtual account.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "service/commands.h"
#include "service/upgrade.h"
#include "support/service_root.h"
#include "support/test_users.h"

namespace {

// Each command runs in a child under uid and gid 65534 and has to return its own refusal text; one
// that went through would yield "succeeded" and fail the comparison.
TEST(Refusals, EveryCommandNeedsAnElevatedCaller) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  struct Case {
    const char *name;
    std::function<common::Status()> command;
    const char *refusal;
  };
  const std::vector<Case> cases = {
      {"install", [] { return service::run_install(); }, "安装服务需要管理员权限"},
      {"stop", [] { return service::run_stop_or_uninstall(false); }, "管理服务需要管理员权限"},
      {"uninstall", [] { return service::run_stop_or_uninstall(true); }, "管理服务需要管理员权限"},
      {"repair", [] { return service::run_repair(); }, "修复服务需要管理员权限"},
      {"prepare", [] { return service::run_prepare_upgrade(); }, "准备升级需要管理员权限"},
      {"restore", [] { return service::run_restore_upgrade(); }, "管理服务需要管理员权限"},
      {"restore the database", [] { return service::restore_rollback_database(); }, "管理服务需要管理员权限"},
      {"resume", [] { return service::run_resume_upgrade(); }, "恢复服务需要管理员权限"},
  };
  test_support::ChildIdentity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  for (const auto &c : cases) {
    // Only the child takes the unprivileged identity, so the test process keeps its own for the
    // next case.
    auto seen = test_support::run_in_child(nobody, [&] {
      auto outcome = c.command();
      return outcome ? std::string("succeeded") : outcome.error();
    });
    // Four of the eight cases expect the same text, so the name is what tells their failures
    // apart.
    EXPECT_EQ(seen, c.refusal) << c.name;
  }
}

TEST(Refusals, RepairWithoutConfirmationChangesNothing) {
  // No display answers the confirmation with Cancel.
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  auto run = env.run_installed({"--repair"});
  EXPECT_EQ(run.standard_error, "已取消服务修复\n");
  EXPECT_EQ(run.exit_code, 1);
  // Nothing was installed in this fresh root, so a registration found here could only come from
  // the repair.
  EXPECT_FALSE(env.registered());
}

TEST(Refusals, ServiceUnderAnotherAccountStopsWithExitCodeOne) {
  test_support::ServiceRoot env;
  ASSERT_TRUE(env.ok());
  // Installed properly first, so that only the account is wrong.
  auto installed = env.run_installed({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_error;
  ASSERT_EQ(env.run_installed({"--stop"}).exit_code, 0);
  // The manager is told to run it as an ordinary user instead.
  test_support::TestUser user;
  ASSERT_TRUE(user.ok());
  // Works on the same root as env, so env sees what is changed here. The resolver ignores the
  // account name it is given and answers with the test user, whom it holds by reference: user must
  // outlive scm.
  platform::ServiceManager scm(env.root().path(),
                               [&](std::string_view) -> platform::Win32Result<platform::AccountSpec> {
                                 platform::AccountSpec run_as;
                                 run_as.uid = user.uid();
                                 run_as.gid = user.gid();
                                 run_as.name = user.name();
                                 return run_as;
                               });
  auto config = scm.query_config("VarkoBroker");
  ASSERT_TRUE(config);
  // Changes one field of the configuration just read, so the program and its arguments stay as
  // installed.
  config->account = user.name();
  ASSERT_TRUE(scm.change_config("VarkoBroker", *config));
  // The start itself has to be accepted; the refusal shows only in the state and exit code that
  // follow.
  ASSERT_TRUE(scm.start_service("VarkoBroker"));
  ASSERT_TRUE(env.wait_for_state(platform::kServiceStopped));
  // An ordinary stop leaves 0, so 1 cannot be left over from the earlier --stop.
  EXPECT_EQ(env.exit_code(), 1u);
}

}  // namespace
