// SIGKILL at every point where a deploy changes or flushes a file, then a
// recovery: the files, the registration and the database must be exactly
// those before the deploy or those after it, the service must answer when it
// ran before (or when the new installation stands), and nothing the
// interrupted run wrote for itself may be left. strace kills the installer
// when it enters the n-th call of one kind.
//
// Every point gets a machine of its own; the points are spread over shards
// that ctest runs side by side.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "crash_machine.h"
#include "platform/unique_fd.h"
#include "support/limits.h"
#include "support/store_fixtures.h"

namespace installer_test {
namespace {

// Every call with which a deploy changes a name, truncates or flushes, and
// the one that sends the service its stop (after the manager has recorded
// it: cut there, the service reads stopping while no stop reached it).
constexpr const char *kKillCalls =
    "rename,renameat,renameat2,linkat,unlinkat,unlink,ftruncate,fsync,fdatasync,pidfd_send_signal";
constexpr const char *kOtherTarget = "C:\\Elsewhere";
constexpr const char *kNotRecorded = "在线更新必须使用已登记的有效安装目录";

// What the deploy starts from. A reinstall follows a removal, which keeps
// the service program but not the service: a rollback must not register it
// again.
enum class Start { kUpgrade, kFirstInstall, kReinstall };

// Who finds the interrupted deploy: the recovery mode, the next deploy,
// which recovers first (here one that then stops at its mode rule, so that
// only its recovery shows), or a removal, which recovers first and then
// removes whatever stands.
enum class Finder { kRecoveryMode, kNextDeploy, kRemoval };

struct KillCase {
  FaultPoint point;
  Finder finder;
};

// The staged build "b" and, for an upgrade, the installed build "a"
// (another build of the same version), for a reinstall installed and
// removed again.
std::string prepare(CrashMachine &machine, Start start) {
  if (start == Start::kFirstInstall) {
    std::string staging = machine.stage_program("b");
    // Only the protected directories: nothing is installed.
    EXPECT_EQ(machine.run(staging, {"--recover-installation"}).exit_code, 0);
    return staging;
  }
  const std::string first = machine.stage_program("a");
  auto installed = machine.run(first, CrashMachine::deploy_args());
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  if (start == Start::kReinstall) {
    auto removed = machine.run(first, {"--remove-desktop"});
    EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  }
  return machine.stage_program("b", "newer build");
}

// A rollback of a first install deletes the registry values it did not
// find and leaves their keys; the credential database that the new service
// made stays with the service's data (a reinstall's is put back).
Snapshot comparable(Snapshot state, Start start) {
  if (start != Start::kUpgrade) state.erase("hklm");
  if (start == Start::kFirstInstall) state.erase("db");
  return state;
}

bool is_new(const CrashMachine &machine, const Snapshot &state, const Snapshot &old, Start start) {
  if (!machine.is_installed(state, "b")) return false;
  // An upgrade within one version and directory keeps the registration.
  if (start == Start::kUpgrade) return state.at("hklm") == old.at("hklm");
  return state.at("registration") != old.at("registration");
}

const char *finder_name(Finder finder) {
  switch (finder) {
    case Finder::kRecoveryMode:
      return "the recovery mode";
    case Finder::kNextDeploy:
      return "the next deploy";
    case Finder::kRemoval:
      return "a removal";
  }
  return "";
}

// Every point by the recovery mode; where a service ran before, also by
// the next deploy, which must start it again; after a removal, by the next
// deploy or a removal in turn.
std::vector<KillCase> kill_cases(const std::vector<TracedCall> &calls, Start start) {
  std::vector<KillCase> cases;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FaultPoint point{calls[i].call, calls[i].n, calls[i].path};
    cases.push_back({point, Finder::kRecoveryMode});
    if (start == Start::kUpgrade) cases.push_back({point, Finder::kNextDeploy});
    if (start == Start::kReinstall)
      cases.push_back({point, i % 2 == 0 ? Finder::kNextDeploy : Finder::kRemoval});
  }
  return cases;
}

// A removal after the interrupted deploy leaves nothing installed and no
// service, whatever the deploy had done.
void expect_removed(const CrashMachine &machine, const InstallerRun &removal) {
  EXPECT_TRUE(removal.exit_code == 0 || removal.standard_error == "没有有效安装记录，拒绝猜测卸载目标")
      << removal.standard_error;
  EXPECT_TRUE(machine.service_gone());
  EXPECT_NE(::access(machine.c("Apps/Varko/varko.exe").c_str(), F_OK), 0);
  EXPECT_NE(::access((machine.installation_directory() + "/active.json").c_str(), F_OK), 0);
}

void sweep_point(Start start, const KillCase &kill) {
  SCOPED_TRACE(kill.point.call + " #" + std::to_string(kill.point.n) + ", found by " +
               finder_name(kill.finder));
  Standalone<CrashMachine> machine;
  std::string staging = prepare(machine, start);
  const Snapshot old = machine.snapshot();
  auto cut = machine.deploy_with_fault(staging, kill.point);
  // Killed (strace ends the same way), or past every point of this kind.
  EXPECT_TRUE(cut.exit_code == -1 || cut.exit_code == 0) << cut.standard_error;
  if (kill.finder == Finder::kRemoval) {
    expect_removed(machine, machine.run(staging, {"--remove-desktop"}));
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
    return;
  }
  if (kill.finder == Finder::kNextDeploy) {
    auto next = machine.run(staging, {"--deploy-desktop", kOtherTarget, "{pid}", "update"});
    EXPECT_EQ(next.standard_error, kNotRecorded);
  } else {
    auto recovered = machine.run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  }
  // A service that is down later but ran when the finder ended was ended
  // by something after it; one down already was left down by the finder.
  const std::string when_found = machine.service_manager_view();
  const Snapshot state = machine.snapshot();
  const bool now_new = is_new(machine, state, old, start);
  EXPECT_TRUE(comparable(state, start) == comparable(old, start) || now_new)
      << "neither the old nor the new installation: "
      << CrashMachine::differences(comparable(state, start), comparable(old, start));
  if (start == Start::kUpgrade || now_new) {
    EXPECT_TRUE(machine.service_answers()) << "when the finder ended, " << when_found;
  } else if (start == Start::kReinstall) {
    EXPECT_TRUE(machine.service_gone());
  } else {
    EXPECT_TRUE(machine.service_stopped());
  }
  EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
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
    cases = kill_cases(calls, start);
    ASSERT_GT(cases.size(), 40u);
  }
  for (const KillCase &kill : share_of(cases, shard)) sweep_point(start, kill);
}

class UpgradeKillSweep : public ::testing::TestWithParam<SweepShard> {};
class FirstInstallKillSweep : public ::testing::TestWithParam<SweepShard> {};
class ReinstallKillSweep : public ::testing::TestWithParam<SweepShard> {};

TEST_P(UpgradeKillSweep, EveryPointEndsOldOrNewWithTheServiceAsBefore) { sweep(Start::kUpgrade, GetParam()); }
TEST_P(FirstInstallKillSweep, EveryPointEndsOldOrNewWithTheServiceAsBefore) {
  sweep(Start::kFirstInstall, GetParam());
}
TEST_P(ReinstallKillSweep, EveryPointEndsOldOrNewWithTheServiceAsBefore) {
  sweep(Start::kReinstall, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crash, UpgradeKillSweep, ::testing::ValuesIn(sweep_shards(32)), sweep_shard_name);
INSTANTIATE_TEST_SUITE_P(Crash, FirstInstallKillSweep, ::testing::ValuesIn(sweep_shards(16)),
                         sweep_shard_name);
INSTANTIATE_TEST_SUITE_P(Crash, ReinstallKillSweep, ::testing::ValuesIn(sweep_shards(32)), sweep_shard_name);

// A reinstall after a removal, cut short where it writes its installation
// record: its new service answers, its journal and registration stand. The
// database is changed meanwhile, as the new service may change it. What
// the machine held before the reinstall goes to `before`.
std::string cut_reinstall(CrashMachine &machine, Snapshot *before) {
  const std::string staging = prepare(machine, Start::kReinstall);
  *before = comparable(machine.snapshot(), Start::kReinstall);
  EXPECT_EQ(before->count("db"), 1u);
  auto cut = machine.run(staging, CrashMachine::deploy_args(), CallerKind::kStandard,
                         {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", "active.json", "-e",
                          "trace=renameat", "-e", "inject=renameat:signal=KILL:when=1"});
  EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
  EXPECT_EQ(machine.tree(machine.installation_directory()).count("transaction.json"), 1u);
  EXPECT_TRUE(machine.service_answers());
  test_support::sqlite3_cli(machine.c("ProgramData/VarkoBroker/credentials.v1.db"),
                            "INSERT INTO records VALUES('o','new',9,x'02');");
  EXPECT_NE(machine.snapshot().at("db"), before->at("db"));
  return staging;
}

// The points of a recovery: every call with which it changes a name,
// truncates or flushes, every wait for a program it runs (killed there,
// it leaves that program to run on by itself), and the stop it sends.
constexpr const char *kRecoveryKillCalls =
    "rename,renameat,renameat2,linkat,unlinkat,unlink,ftruncate,fsync,fdatasync,wait4,pidfd_send_signal";

// The recovery that rolls such a reinstall back, killed at one of its
// points, starts no service on the way, not even through a program it
// leaves running (what runs, if anything, is the reinstall's own); and the
// next recovery ends with what was there before the reinstall: no service,
// the old database, no record, nothing left over.
void sweep_reinstall_recovery_point(const FaultPoint &point) {
  SCOPED_TRACE(point.call + " #" + std::to_string(point.n) + " " + point.path);
  Standalone<CrashMachine> machine;
  Snapshot old;
  const std::string staging = cut_reinstall(machine, &old);
  const std::string reinstalls = machine.running_start();
  ASSERT_FALSE(reinstalls.empty());
  auto killed = machine.run_with_fault(staging, {"--recover-installation"}, point);
  EXPECT_TRUE(killed.exit_code == -1 || killed.exit_code == 0) << killed.standard_error;
  ASSERT_TRUE(machine.wait_for_service_tools());
  const std::string running = machine.running_start();
  EXPECT_TRUE(running.empty() || running == reinstalls)
      << "the killed recovery started a service: " << machine.service_manager_view();
  auto recovered = machine.run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  const Snapshot state = comparable(machine.snapshot(), Start::kReinstall);
  EXPECT_EQ(state, old) << CrashMachine::differences(state, old);
  EXPECT_TRUE(machine.service_gone()) << machine.service_manager_view();
  EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
}

void sweep_reinstall_recovery(SweepShard shard) {
  std::vector<TracedCall> calls;
  {
    Standalone<CrashMachine> counted;
    Snapshot old;
    const std::string staging = cut_reinstall(counted, &old);
    InstallerRun outcome;
    calls = counted.traced_run(staging, {"--recover-installation"}, kRecoveryKillCalls, &outcome);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    const Snapshot state = comparable(counted.snapshot(), Start::kReinstall);
    ASSERT_EQ(state, old) << CrashMachine::differences(state, old);
    ASSERT_TRUE(counted.service_gone());
    ASSERT_GT(calls.size(), 40u);
  }
  for (const TracedCall &call : share_of(calls, shard))
    sweep_reinstall_recovery_point({call.call, call.n, call.path});
}

class ReinstallRecoveryKillSweep : public ::testing::TestWithParam<SweepShard> {};

TEST_P(ReinstallRecoveryKillSweep, EveryPointEndsWithNoServiceAndTheOldData) {
  sweep_reinstall_recovery(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Crash, ReinstallRecoveryKillSweep, ::testing::ValuesIn(sweep_shards(16)),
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

// What stops a deploy (strace options) and what the test does at each
// stop, told whether the deploy's journal is there.
struct Disturbance {
  std::vector<std::string> stops;
  std::function<void(bool journal)> at_each_stop;
};

// Root holds the machine hive while the deploy writes the registration,
// and lets go when the rollback puts the old one back. Each take of the
// hive's lock opens its file twice (as a new file, then the one that is
// there): the first two opens are the deploy's, the third the rollback's.
Disturbance hold_the_hive(const CrashMachine &machine) {
  const std::string hive_lock = machine.root_path() + "/registry/HKLM.lock";
  auto holder = std::make_shared<platform::UniqueFd>();
  auto opens = std::make_shared<int>(0);
  // The hive's lock is opened by its name in the hive's directory.
  return {{"-e", "trace=openat", "-P", "HKLM.lock", "-e", "inject=openat:signal=STOP:when=1+"},
          [hive_lock, holder, opens](bool journal) {
            if (!journal) return;
            if (++*opens > 2) {
              *holder = platform::UniqueFd();
              return;
            }
            if (holder->valid()) return;
            *holder = platform::UniqueFd(::open(hive_lock.c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(holder->valid());
            ASSERT_EQ(::flock(holder->get(), LOCK_EX), 0);
          }};
}

// The new service runs, but its pipe is gone before the deploy's first
// connection to it: it never answers.
Disturbance silence_the_new_service(const CrashMachine &machine) {
  const std::string pipes = machine.root_path() + "/pipe";
  auto unlinked = std::make_shared<bool>(false);
  return {{"-e", "trace=socket", "-e", "inject=socket:signal=STOP:when=1+"}, [pipes, unlinked](bool journal) {
            if (!journal || *unlinked) return;
            std::error_code error;
            for (const auto &entry : std::filesystem::directory_iterator(pipes, error)) {
              if (entry.is_socket() && ::unlink(entry.path().c_str()) == 0) *unlinked = true;
            }
          }};
}

// A removal keeps the service program but not the service. A reinstall
// that fails after its new service was registered then puts back what was
// there before it: no service, and no process of it, so that nothing is
// left that no installer can remove.
TEST_F(CrashTest, AFailedReinstallAfterARemovalRegistersNoService) {
  struct Case {
    const char *name;
    Disturbance (*disturbance)(const CrashMachine &);
    const char *error;
  };
  for (const Case &failure :
       {Case{"the machine hive held", hold_the_hive, "无法访问安装登记"},
        Case{"a new service that never answers", silence_the_new_service, "新服务未能通过协议健康检查"}}) {
    SCOPED_TRACE(failure.name);
    Standalone<CrashMachine> machine;
    const std::string staging = prepare(machine, Start::kReinstall);
    ASSERT_TRUE(machine.service_gone());
    const Snapshot old = machine.snapshot();
    const std::string journal = machine.installation_directory() + "/transaction.json";
    const Disturbance disturbance = failure.disturbance(machine);
    auto failed = machine.deploy_stopped_at_each(
        staging, disturbance.stops, [&] { disturbance.at_each_stop(::access(journal.c_str(), F_OK) == 0); });
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.standard_error.starts_with(failure.error)) << failed.standard_error;
    EXPECT_TRUE(machine.service_gone());
    EXPECT_EQ(comparable(machine.snapshot(), Start::kReinstall), comparable(old, Start::kReinstall));
    auto recovered = machine.run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_TRUE(machine.service_gone());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

// A busy machine can hold a stopping service back beyond the installer's
// wait for its stop (a hundred pauses of a tenth of a second). The deploy
// then fails at its preparation, but its request to stop stands: the old
// service, which still reports running, is held at its last report until
// an installer waits for that stop to end before it starts the service
// again, and ends then. Whether the deploy gets to that wait at its own end
// or is cut short before it (at its cleanup's look for the machine hive's
// pending copy, the second of the run) and found by the recovery mode, the
// old installation stands with its service answering.
class GaveUpOnTheStop : public CrashMachine, public ::testing::WithParamInterface<DeployEnd> {};

TEST_P(GaveUpOnTheStop, TheOldServiceRunsAgain) {
  std::string staging = prepare(*this, Start::kUpgrade);
  const Snapshot old = snapshot();
  HeldStopReport held(root_path());
  ASSERT_TRUE(held.ok());
  const auto let_go = [&] { return held.release(); };
  if (GetParam().cut_short) {
    auto cut = run(staging, deploy_args(), CallerKind::kStandard,
                   {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", "HKLM.pending", "-e", "trace=unlinkat",
                    "-e", "inject=unlinkat:signal=KILL:when=2"});
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    // Cut after the preparation gave up, with the stop still to come: the
    // recovery finds the service stopping, not one that has gone already.
    ASSERT_TRUE(held.held()) << "the stop was not held back when the deploy was cut short";
    ReleaseWhenStopWaitedFor release(*this, staging, held.pid(), let_go);
    auto recovered = run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_TRUE(release.released()) << "the recovery never waited for the held stop to end";
  } else {
    ReleaseWhenStopWaitedFor release(*this, staging, held.pid(), let_go);
    auto failed = run(staging, deploy_args());
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.standard_error, "服务仍在停止，不能替换程序");
    EXPECT_TRUE(release.released()) << "the deploy never waited for the held stop to end";
  }
  // Whatever the installer did, the service that was asked to stop goes
  // (let go now if no installer waited for it); what answers is a service
  // started afterwards.
  held.release();
  EXPECT_TRUE(held.wait_for_end(test_support::kPeerLimit));
  EXPECT_EQ(snapshot(), old);
  EXPECT_TRUE(service_answers());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Crash, GaveUpOnTheStop, ::testing::ValuesIn(deploy_ends()), deploy_end_name);

// What another mode left: the recovery mode run after it must find nothing
// to do. The machine ends as it was, the same start of the service runs (a
// recovery restarts no service that answers) or none is registered, and
// nothing is left over.
struct LeftBehind {
  const char *name;
  // Brings the machine to the state; the staging directory to recover from.
  std::string (*leave)(CrashMachine &machine);
};

void PrintTo(const LeftBehind &left, std::ostream *out) { *out << left.name; }

std::string installed(CrashMachine &machine) {
  const std::string staging = machine.stage_program("a");
  auto done = machine.run(staging, CrashMachine::deploy_args());
  EXPECT_EQ(done.exit_code, 0) << done.standard_error;
  return staging;
}

const LeftBehind kLeftBehind[] = {
    {"AnInstall", installed},
    {"ARemoval", [](CrashMachine &machine) { return prepare(machine, Start::kReinstall); }},
    {"AnUpdate",
     [](CrashMachine &machine) {
       const std::string staging = prepare(machine, Start::kUpgrade);
       auto done = machine.run(staging, CrashMachine::deploy_args());
       EXPECT_EQ(done.exit_code, 0) << done.standard_error;
       return staging;
     }},
    // Refused before it stopped anything; the file that an ordinary account
    // owns stays so for the recovery too.
    {"AnUpdateRefusedAtItsChecks",
     [](CrashMachine &machine) {
       const std::string staging = prepare(machine, Start::kUpgrade);
       EXPECT_EQ(
           ::chown((machine.program_directory() + "/uninstall.exe").c_str(), 65534, static_cast<gid_t>(-1)),
           0);
       EXPECT_EQ(machine.run(staging, CrashMachine::deploy_args()).exit_code, 1);
       return staging;
     }},
    // An update killed where it writes its record, and the recovery that
    // rolled it back.
    {"ARecovery",
     [](CrashMachine &machine) {
       const std::string staging = prepare(machine, Start::kUpgrade);
       auto cut = machine.run(staging, CrashMachine::deploy_args(), CallerKind::kStandard,
                              {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", "active.json", "-e",
                               "trace=renameat", "-e", "inject=renameat:signal=KILL:when=1"});
       EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
       auto recovered = machine.run(staging, {"--recover-installation"});
       EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
       return staging;
     }},
};

class RecoveryAfter : public CrashMachine, public ::testing::WithParamInterface<LeftBehind> {};

TEST_P(RecoveryAfter, TheMachineStaysAsItWas) {
  const std::string staging = GetParam().leave(*this);
  const Snapshot before = snapshot();
  const std::string start = running_start();
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  EXPECT_EQ(snapshot(), before) << differences(snapshot(), before);
  EXPECT_EQ(running_start(), start) << service_manager_view();
  if (start.empty()) {
    EXPECT_TRUE(service_gone()) << service_manager_view();
  } else {
    EXPECT_TRUE(service_answers()) << service_manager_view();
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Crash, RecoveryAfter, ::testing::ValuesIn(kLeftBehind),
                         [](const ::testing::TestParamInfo<LeftBehind> &info) { return info.param.name; });

}  // namespace
}  // namespace installer_test
