// SIGKILL at every point where a deploy changes or flushes a file, then a
// recovery: the files, the registration and the database must be exactly
// those before the deploy or those after it, the service must answer when it
// ran before (or when the new installation stands), and nothing the
// interrupted run wrote for itself may be left. strace kills the installer
// when it enters the n-th call of one kind.
//
// Every point gets a machine of its own; the points are spread over shards
// that ctest runs side by side.

#include <unistd.h>

#include "crash_machine.h"

namespace installer_test {
namespace {

// Every call with which a deploy changes a name, truncates or flushes.
constexpr const char *kKillCalls =
    "rename,renameat,renameat2,linkat,unlinkat,unlink,ftruncate,fsync,fdatasync";
constexpr const char *kOtherTarget = "C:\\Elsewhere";
constexpr const char *kNotRecorded = "在线更新必须使用已登记的有效安装目录";

enum class Start { kUpgrade, kFirstInstall };

// Who finds the interrupted deploy: the recovery mode, or the next deploy,
// which recovers first (here one that then stops at its mode rule, so that
// only its recovery shows).
enum class Finder { kRecoveryMode, kNextDeploy };

struct KillCase {
  FaultPoint point;
  Finder finder;
};

// The staged build "b" and, for an upgrade, the installed build "a"
// (another build of the same version).
std::string prepare(CrashMachine &machine, Start start) {
  if (start == Start::kFirstInstall) {
    std::string staging = machine.stage_program("b");
    // Only the protected directories: nothing is installed.
    EXPECT_EQ(machine.run(staging, {"--recover-installation"}).exit_code, 0);
    return staging;
  }
  auto installed = machine.run(machine.stage_program("a"), CrashMachine::deploy_args());
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  return machine.stage_program("b", "newer build");
}

// A rollback of a first install deletes the registry values it did not
// find and leaves their keys; the credential database that the new service
// made stays with the service's data.
Snapshot comparable(Snapshot state, Start start) {
  if (start == Start::kFirstInstall) {
    state.erase("db");
    state.erase("hklm");
  }
  return state;
}

bool is_new(const CrashMachine &machine, const Snapshot &state, const Snapshot &old, Start start) {
  if (!machine.is_installed(state, "b")) return false;
  // An upgrade within one version and directory keeps the registration.
  if (start == Start::kUpgrade) return state.at("hklm") == old.at("hklm");
  return state.at("registration") != old.at("registration");
}

void sweep(Start start, SweepShard shard) {
  std::vector<KillCase> cases;
  {
    Standalone<CrashMachine> counted;
    std::string staging = prepare(counted, start);
    const Snapshot old = counted.snapshot();
    InstallerRun outcome;
    auto calls = counted.traced_deploy(staging, kKillCalls, &outcome);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    ASSERT_TRUE(is_new(counted, counted.snapshot(), old, start));
    ASSERT_TRUE(counted.service_answers());
    ASSERT_EQ(counted.leftovers(), std::vector<std::string>{});
    for (const TracedCall &call : calls) {
      cases.push_back({{call.call, call.n, call.path}, Finder::kRecoveryMode});
      // Where a service ran before, also the next deploy must start it
      // again; otherwise it recovers as the recovery mode does.
      if (start == Start::kUpgrade) cases.push_back({{call.call, call.n, call.path}, Finder::kNextDeploy});
    }
    ASSERT_GT(cases.size(), 40u);
  }
  for (const KillCase &kill : share_of(cases, shard)) {
    const bool by_deploy = kill.finder == Finder::kNextDeploy;
    SCOPED_TRACE(kill.point.call + " #" + std::to_string(kill.point.n) +
                 (by_deploy ? ", found by the next deploy" : ", found by the recovery mode"));
    Standalone<CrashMachine> machine;
    std::string staging = prepare(machine, start);
    const Snapshot old = machine.snapshot();
    const bool ran_before = start == Start::kUpgrade;
    auto cut = machine.deploy_with_fault(staging, kill.point);
    // Killed (strace ends the same way), or past every point of this kind.
    EXPECT_TRUE(cut.exit_code == -1 || cut.exit_code == 0) << cut.standard_error;
    if (by_deploy) {
      auto next = machine.run(staging, {"--deploy-desktop", kOtherTarget, "{pid}", "update"});
      EXPECT_EQ(next.standard_error, kNotRecorded);
    } else {
      auto recovered = machine.run(staging, {"--recover-installation"});
      EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    }
    const Snapshot state = machine.snapshot();
    const bool now_new = is_new(machine, state, old, start);
    EXPECT_TRUE(comparable(state, start) == comparable(old, start) || now_new)
        << "neither the old nor the new installation: "
        << CrashMachine::differences(comparable(state, start), comparable(old, start));
    if (ran_before || now_new) {
      EXPECT_TRUE(machine.service_answers());
    } else {
      EXPECT_TRUE(machine.service_stopped());
    }
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

class UpgradeKillSweep : public ::testing::TestWithParam<SweepShard> {};
class FirstInstallKillSweep : public ::testing::TestWithParam<SweepShard> {};

TEST_P(UpgradeKillSweep, EveryPointEndsOldOrNewWithTheServiceAsBefore) { sweep(Start::kUpgrade, GetParam()); }
TEST_P(FirstInstallKillSweep, EveryPointEndsOldOrNewWithTheServiceAsBefore) {
  sweep(Start::kFirstInstall, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crash, UpgradeKillSweep, ::testing::ValuesIn(sweep_shards(32)), sweep_shard_name);
INSTANTIATE_TEST_SUITE_P(Crash, FirstInstallKillSweep, ::testing::ValuesIn(sweep_shards(16)),
                         sweep_shard_name);

class CrashTest : public CrashMachine {};

std::string log_of(const CrashMachine &machine, const std::string &operation) {
  for (const auto &[name, bytes] : machine.tree(machine.c("ProgramData/Varko/logs"))) {
    if (name.find(operation) != std::string::npos) return bytes;
  }
  return "";
}

// The third program file cannot be replaced: the deploy rolls back from its
// journal at once and says so in its log line.
TEST_F(CrashTest, AFailedReplacementIsRolledBackByTheDeployItself) {
  std::string staging = prepare(*this, Start::kUpgrade);
  const Snapshot old = snapshot();
  std::vector<std::string> args = deploy_args();
  args.push_back("11111111-2222-4333-8444-555555555555");
  auto failed = run(staging, args, CallerKind::kStandard,
                    {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                     "inject=linkat:error=EIO:when=3"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.standard_error, "无法创建新的程序文件");
  EXPECT_EQ(snapshot(), old);
  EXPECT_TRUE(service_answers());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  std::string log = log_of(*this, "11111111-2222-4333-8444-555555555555");
  EXPECT_NE(log.find(" result=\"failure\""), std::string::npos) << log;
  EXPECT_NE(log.find(" rollback=\"succeeded\""), std::string::npos) << log;
}

// The upgrade is complete but its journal cannot be deleted: the deploy says
// so, and a later recovery must finish the cleanup, not undo the upgrade.
TEST_F(CrashTest, AJournalLeftAfterASuccessfulUpgradeIsNotRolledBack) {
  // Which unlink deletes the journal, counted on a machine of its own in
  // the same state.
  FaultPoint journal_deletion;
  {
    Standalone<CrashMachine> counted;
    std::string staging = prepare(counted, Start::kUpgrade);
    InstallerRun outcome;
    for (const TracedCall &call : counted.traced_deploy(staging, "unlinkat,unlink", &outcome)) {
      if (journal_deletion.call.empty() && call.line.find("\"transaction.json\"") != std::string::npos)
        journal_deletion = {call.call, call.n, call.path};
    }
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  }
  ASSERT_FALSE(journal_deletion.call.empty());
  std::string staging = prepare(*this, Start::kUpgrade);
  const Snapshot old = snapshot();
  auto cleanup_failed = deploy_with_fault(staging, journal_deletion, "EACCES");
  EXPECT_EQ(cleanup_failed.standard_error, "升级成功，但恢复材料清理失败，请重试修复安装");
  ASSERT_EQ(tree(installation_directory()).count("transaction.json"), 1u);
  EXPECT_TRUE(service_answers());
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  EXPECT_TRUE(is_new(*this, snapshot(), old, Start::kUpgrade));
  EXPECT_TRUE(service_answers());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A removal killed at one of its last steps: the first move of the machine
// hive's new content into place, the unlink that removes the marker of its
// lock on the desktop directory, and the very last unlink. The recovery
// mode cleans up after it, a second removal finishes it, and nothing of it
// stays behind.
TEST_F(CrashTest, ARemovalKilledAtItsLastStepsLeavesNothingBehind) {
  const std::vector<std::string> removal = {"--remove-desktop"};
  FaultPoint hive_move, desktop_marker, last;
  {
    Standalone<CrashMachine> counted;
    std::string staging = prepare(counted, Start::kUpgrade);
    InstallerRun outcome;
    for (const TracedCall &call :
         counted.traced_run(staging, removal, "unlinkat,unlink,renameat,rename,renameat2", &outcome)) {
      if (call.call.starts_with("rename")) {
        if (hive_move.call.empty() && call.line.find("\"HKLM.pending\"") != std::string::npos)
          hive_move = {call.call, call.n, call.path};
        continue;
      }
      last = {call.call, call.n, call.path};
      if (call.path.ends_with("/Apps/Varko") && call.line.find(".varko-directory-lock-") != std::string::npos)
        desktop_marker = last;
    }
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  }
  ASSERT_FALSE(hive_move.call.empty());
  ASSERT_FALSE(desktop_marker.call.empty());
  for (const auto &[name, point] :
       {std::pair{"the machine hive's first move", hive_move},
        std::pair{"the desktop directory's marker", desktop_marker}, std::pair{"the last unlink", last}}) {
    SCOPED_TRACE(name);
    Standalone<CrashMachine> machine;
    std::string staging = prepare(machine, Start::kUpgrade);
    auto cut = machine.run_with_fault(staging, removal, point);
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    auto recovered = machine.run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
    auto again = machine.run(staging, removal);
    EXPECT_TRUE(again.exit_code == 0 || again.standard_error == "没有有效安装记录，拒绝猜测卸载目标")
        << again.standard_error;
    EXPECT_NE(::access(machine.c("Apps/Varko/varko.exe").c_str(), F_OK), 0);
    EXPECT_NE(::access((machine.installation_directory() + "/active.json").c_str(), F_OK), 0);
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace installer_test
