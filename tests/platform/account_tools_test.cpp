// The account tools and the account files' lock, by one rule for the
// product (platform::run_account_tool) and the scripts (account-tools.sh):
// the real tools, refused a lock held as another program holds it, must be
// read alike by both, and a failure for any other reason by neither. Run in
// account files of this test's own (support/private_accounts.h).

#include "platform/account_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/limits.h"
#include "support/private_accounts.h"
#include "support/run_ledger.h"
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

// An account tool that leaves processes behind: `tool DIR STATUS SAID`
// notes its pid (its group's id) in DIR/groups, starts one process that
// holds its output and one that holds nothing (pids in DIR/left), both
// blocked until the test opens DIR/gate, says SAID and exits STATUS, or with
// STATUS "hang" waits on the gate itself.
constexpr char kLeavingTool[] = R"(#!/bin/sh
dir=$1
echo $$ >>"$dir/groups"
/bin/cat "$dir/gate" &
echo $! >>"$dir/left"
/bin/cat "$dir/gate" >/dev/null 2>&1 &
echo $! >>"$dir/left"
echo "$3"
[ "$2" = hang ] && exec /bin/cat "$dir/gate"
exit "$2"
)";

// Whether process `pid` has ended (a zombie counts) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return errno == ESRCH;
  pollfd ended{process.get(), POLLIN, 0};
  return ::poll(&ended, 1, test_support::in_ms(limit)) == 1;
}

// The processes of process group `group` that still run.
std::vector<pid_t> running_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "<pid> (<name>) <state> <ppid> <pgrp> …"; the name may hold anything.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0, member_of = 0;
    if (!(rest >> state >> parent >> member_of)) continue;
    if (member_of == group && state != 'Z' && state != 'X') members.push_back(std::stoi(text));
  }
  return members;
}

class AccountToolsLeftBehind : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_noted_directory("/tmp/vkt-account-tool-XXXXXX");
    ASSERT_FALSE(dir_.empty());
    tool_ = dir_ + "/tool";
    std::ofstream(tool_) << kLeavingTool;
    ASSERT_EQ(::chmod(tool_.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
  }

  void TearDown() override {
    let_go();
    test_support::remove_noted_directory(dir_);
  }

  std::string gate() const { return dir_ + "/gate"; }

  // Everything blocked on the gate goes on, and so ends.
  void let_go() { UniqueFd opened(::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }

  // The pids the tool noted in `file`, which is then emptied.
  std::vector<pid_t> take_pids(const char *file) {
    const std::string path = dir_ + "/" + file;
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    std::filesystem::remove(path);
    return pids;
  }

  std::string dir_;
  std::string tool_;
};

// How one run through the product or the scripts ended.
struct LeftBehindRun {
  std::uint32_t exit_code = 0;
  std::string output;
  bool lock_held = false;
  bool timed_out = false;
};

// The product's run of `tool`, as a LeftBehindRun.
LeftBehindRun product_run(const std::string &tool, const std::vector<std::string> &arguments,
                          const AccountLockWait &wait) {
  auto run = run_account_tool(tool, arguments, wait);
  if (!run) return {0, "failed: " + std::to_string(run.error()), false, false};
  return {run->exit_code, run->output, run->lock_held, run->timed_out};
}

// The scripts' run of the same tool with the same limits. They keep one line
// of what it said, and say why they gave up on the lock before it.
LeftBehindRun script_run(const std::string &tool_path, const std::vector<std::string> &arguments,
                         const AccountLockWait &wait) {
  const std::filesystem::path tool(tool_path);
  std::vector<std::string> args = {
      "-c",
      ". \"$0\"; account_tool_dir=$1 account_lock_limit_ms=$2 account_run_limit_ms=$3; shift 3; "
      "account_tool \"$@\"; status=$?; printf '%s' \"$account_tool_output\"; exit $status",
      test_support::source_directory() + "/scripts/account-tools.sh",
      tool.parent_path().string(),
      std::to_string(wait.limit.count()),
      std::to_string(wait.run_limit.count()),
      tool.filename().string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto run = test_support::run_program("/bin/bash", args, {{"PATH", "/usr/bin:/bin"}});
  LeftBehindRun ended{static_cast<std::uint32_t>(run.exit_code), run.standard_output, false, false};
  ended.lock_held = ended.output.starts_with(kLimitPrefix);
  if (ended.lock_held) ended.output.erase(0, ended.output.find("：") + std::string_view("：").size());
  ended.timed_out = run.exit_code == 128 + SIGKILL;
  if (!ended.output.empty()) ended.output += "\n";
  return ended;
}

// What the tool leaves running would keep the call waiting forever, by the
// output it holds or by being there; the call returns all the same, with
// what the tool said, and nothing of the tool's group outlives it. The
// product and the scripts alike.
TEST_F(AccountToolsLeftBehind, TheCallEndsWithAllTheToolStarted) {
  using std::chrono::milliseconds;
  struct Case {
    const char *status;
    const char *said;
    milliseconds run_limit;
    std::uint32_t exit_code;
    bool lock_held;
    bool timed_out;
  } cases[] = {
      {"0", "made it", kAccountToolRunLimit, 0, false, false},
      // No limit at all: not a deadline wrapped into the past.
      {"0", "made it", milliseconds::max(), 0, false, false},
      {"10", "groupadd: cannot lock /etc/group; try again later.", kAccountToolRunLimit, 10, true, false},
      {"hang", "working on it", milliseconds(200), 128 + SIGKILL, false, true},
  };
  const struct {
    const char *name;
    LeftBehindRun (*run)(const std::string &, const std::vector<std::string> &, const AccountLockWait &);
  } runners[] = {{"product", product_run}, {"scripts", script_run}};
  for (const auto &runner : runners) {
    for (const auto &c : cases) {
      // The scripts take their limit in a form for timeout(1): no limit is no case of theirs.
      if (runner.run == script_run && c.run_limit == milliseconds::max()) continue;
      SCOPED_TRACE(std::string(runner.name) + ": " + c.status);
      AccountLockWait wait;
      wait.limit = milliseconds(200);
      wait.run_limit = c.run_limit;
      auto call = std::async(std::launch::async, [&] {
        return runner.run(tool_, {dir_, c.status, c.said}, wait);
      });
      const bool returned = call.wait_for(test_support::kPeerLimit) == std::future_status::ready;
      // A call that did not return is let go, to fail the case rather than hang.
      if (!returned) let_go();
      const auto run = call.get();
      ASSERT_TRUE(returned) << "kept waiting by what the tool left running";
      EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
      EXPECT_EQ(run.lock_held, c.lock_held);
      EXPECT_EQ(run.timed_out, c.timed_out);
      const std::string said = std::string(c.said) + "\n";
      const auto left = take_pids("left");
      if (c.timed_out) {
        // Cut short when it suits a busy machine: maybe before it said all.
        EXPECT_TRUE(said.starts_with(run.output)) << run.output;
      } else {
        EXPECT_EQ(run.output, said);
        ASSERT_GE(left.size(), 2u);
      }
      for (pid_t pid : left) EXPECT_TRUE(ends_within(pid, test_support::kPeerLimit)) << pid << " still runs";
      for (pid_t group : take_pids("groups"))
        EXPECT_TRUE(running_members(group).empty()) << "a process of group " << group << " still runs";
    }
  }
}

}  // namespace
}  // namespace platform
