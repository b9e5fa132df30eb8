// The account tools and the account files' lock, by one rule for the
// product (platform::run_account_tool) and the scripts (account-tools.sh):
// the real tools, refused a lock held as another program holds it, must be
// read alike by both, and a failure for any other reason by neither. Run in
// account files of this test's own (support/private_accounts.h).

#include "platform/account_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/private_accounts.h"
#include "support/run_program.h"
#include "support/test_users.h"

namespace platform {
namespace {

constexpr char kLimitPrefix[] = "等待账号文件的锁超过";

// account-tools.sh sourced and run with `limit_ms`: its exit status and its
// $account_tool_output.
test_support::ProgramRun script_tool(const std::string &limit_ms, const std::vector<std::string> &tool) {
  std::vector<std::string> args = {
      "-c",
      ". \"$0\"; account_lock_limit_ms=$1; shift; account_tool \"$@\"; status=$?; "
      "printf '%s' \"$account_tool_output\"; exit $status",
      test_support::source_directory() + "/scripts/account-tools.sh", limit_ms};
  args.insert(args.end(), tool.begin(), tool.end());
  return test_support::run_program("/bin/bash", args, {{"PATH", "/usr/bin:/bin"}});
}

class AccountTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(accounts_.ok());
    ASSERT_EQ(
        test_support::run_account_tool({"/usr/sbin/useradd", "--no-create-home", "--user-group", kPresent}),
        0);
    ASSERT_EQ(test_support::run_account_tool({"/usr/sbin/groupadd", kPresentGroup}), 0);
  }

  static constexpr char kPresent[] = "vkt-present";
  static constexpr char kPresentGroup[] = "vkt-present-group";
  test_support::PrivateAccountFiles accounts_;
};

// Both give up at once (a limit of 0), and must agree on why.
TEST_F(AccountTools, TheLockAloneIsWaitedForByTheProductAndTheScriptsAlike) {
  struct Case {
    const char *locked;  // the database whose lock file another program holds
    std::vector<std::string> tool;
    bool lock;  // the tool's failure is the lock's
  } cases[] = {
      {"group", {"groupadd", "--system", "vkt-new"}, true},
      {"gshadow", {"groupadd", "--system", "vkt-new"}, true},
      {"passwd", {"useradd", "--no-create-home", "vkt-new"}, true},
      // Refused the group file, useradd lets go of the passwd file it held.
      {"group", {"useradd", "--no-create-home", "--user-group", "vkt-new"}, true},
      {"shadow", {"usermod", "--expiredate", "2099-01-01", kPresent}, true},
      {"passwd", {"userdel", kPresent}, true},
      {"group", {"groupdel", kPresentGroup}, true},
      // Refused before any lock is taken: nothing to wait for.
      {"group", {"groupadd", "--system", "vkt bad:name"}, false},
      {"group", {"groupadd", "--system", kPresent}, false},
      {"passwd", {"userdel", "vkt-missing"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.locked) + ": " + c.tool[0] + " " + c.tool.back());
    ASSERT_TRUE(accounts_.hold_lock_file(c.locked));
    AccountLockWait no_wait;
    no_wait.limit = std::chrono::milliseconds(0);
    const auto run = run_account_tool("/usr/sbin/" + c.tool[0], {c.tool.begin() + 1, c.tool.end()}, no_wait);
    const auto script = script_tool("0", c.tool);
    accounts_.release_lock_file(c.locked);
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->exit_code, 0u) << run->output;
    EXPECT_EQ(run->lock_held, c.lock) << run->output;
    EXPECT_EQ(account_lock_failure(run->exit_code, run->output), c.lock) << run->output;
    EXPECT_EQ(script.exit_code, static_cast<int>(run->exit_code)) << script.standard_output;
    EXPECT_EQ(script.standard_output.starts_with(kLimitPrefix), c.lock) << script.standard_output;
  }
}

// The scripts wait as long as the product, and say so as soon.
TEST_F(AccountTools, TheScriptsKeepTheProductsLimits) {
  const auto said = test_support::run_program(
      "/bin/bash", {"-c", ". \"$0\"; printf '%s %s' \"$account_lock_limit_ms\" \"$account_lock_note_ms\"",
                    test_support::source_directory() + "/scripts/account-tools.sh"});
  EXPECT_EQ(said.standard_output,
            std::to_string(kAccountLockLimit.count()) + " " + std::to_string(kAccountLockNoteAfter.count()));
}

// Root runs the tool for whoever started it: by its path alone, and with
// nothing of the caller's environment.
TEST(AccountTool, RunsByItsFullPathInAnEnvironmentOfItsOwn) {
  const char *saved = std::getenv("PATH");
  const std::string path = saved ? saved : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", "/tmp", 1), 0);
  ASSERT_EQ(::setenv("LD_PRELOAD", "/nonexistent.so", 1), 0);
  const auto env = run_account_tool("/usr/bin/env", {});
  ::unsetenv("LD_PRELOAD");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");

  const auto relative = run_account_tool("groupadd", {"--help"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), ERROR_INVALID_PARAMETER);
  const auto missing = run_account_tool("/usr/sbin/vk-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform
