// An installer run killed at the call that sends the service its stop: the
// service manager has recorded the stop, the service never got it, and it
// runs on while it reads stopping. The recovery must end with it running
// and answering, and every mode that stops it must still work; nothing
// waits for a stop that is never to come.
//
// A run that sends such a stop again and then dies, or gives up on it, must
// leave a record that the service is to run, so that the recovery after it
// starts the service again. A stop that did go out is another matter: it is
// under way, and whoever sent it meant the service to stop. It is never
// sent twice, and no recovery starts that service afresh.
//
// Also a removal after an update cut short while the old service stopped,
// where the service put back never answers: the removal, which removes the
// service next, must not need it to.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "crash_machine.h"
#include "platform/scm.h"
#include "service/commands.h"
#include "support/limits.h"
#include "support/run_program.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

// The installed build "a" and the staged build "b".
std::string upgrade_staging(CrashMachine &machine) {
  const std::string first = machine.stage_program("a");
  auto installed = machine.run(first, CrashMachine::deploy_args());
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  return machine.stage_program("b", "newer build");
}

// Where a run is killed: with `after` empty, as it sends the service its
// stop (which so never goes); else at the first of the system calls `after`
// names once that stop has gone. With `stop_lost_first` it runs on a machine
// where a --stop was cut as it sent the stop, so that the stop it sends is
// that lost one sent again.
struct KillPoint {
  bool stop_lost_first = false;
  std::string after;
  auto operator<=>(const KillPoint &) const = default;
};

// The strace options that kill a run of `args` at `point`: which call that
// is, counted on a machine of its own (others go before it, such as looks
// whether a process lives). Counted once per test program.
std::vector<std::string> killed_at(const std::vector<std::string> &args, const KillPoint &point);

// The stops that a traced run sent, among its calls.
int stops_sent(const std::vector<TracedCall> &calls) {
  int sent = 0;
  for (const TracedCall &call : calls) {
    if (call.call == "pidfd_send_signal" && call.line.find("SIGTERM") != std::string::npos) ++sent;
  }
  return sent;
}

class StopRecordTest : public CrashMachine {
 public:
  std::string upgrade_staging() { return installer_test::upgrade_staging(*this); }

  platform::ServiceStatusProcess status() const {
    platform::ServiceManager manager(root_path(), platform::virtual_service_accounts());
    auto status = manager.query_status("VarkoBroker");
    return status ? *status : platform::ServiceStatusProcess{};
  }

  fs::path stop_record() const {
    return fs::path(root_path()) / "services" / "VarkoBroker" / "stop-requested";
  }
  fs::path deploy_record() const { return fs::path(installation_directory()) / "deploy.json"; }

  // Runs `args` killed as it sends the stop: the service it was to stop
  // still runs, and reads stopping by the manager's record alone.
  // The pid of that service.
  pid_t cut_at_the_stop(const std::string &staging, const std::vector<std::string> &args) {
    const pid_t before = static_cast<pid_t>(status().process_id);
    EXPECT_GT(before, 0);
    auto cut = run(staging, args, CallerKind::kStandard, killed_at(args, {}));
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    const auto wedged = status();
    EXPECT_EQ(wedged.status.current_state, platform::kServiceStopPending) << service_manager_view();
    EXPECT_EQ(static_cast<pid_t>(wedged.process_id), before);
    EXPECT_TRUE(fs::exists(stop_record()));
    // The desktop's look goes by the manager: "凭据服务未运行".
    EXPECT_FALSE(service_answers());
    return before;
  }

  // Runs the installed service program, as an administrator runs its
  // service commands.
  InstallerRun run_installed(const std::vector<std::string> &args) const {
    auto ran = test_support::run_program(program_directory() + "/varko-broker.exe", args,
                                         {{"VARKO_SYSTEM_ROOT", root_path()}});
    return {ran.exit_code, ran.standard_error};
  }

  // The service runs a process other than `before`, answers, and nothing
  // is left of a stop or a deploy.
  void expect_running_afresh(pid_t before) const {
    const auto after = status();
    EXPECT_EQ(after.status.current_state, platform::kServiceRunning) << service_manager_view();
    EXPECT_NE(static_cast<pid_t>(after.process_id), before);
    EXPECT_TRUE(service_answers()) << service_manager_view();
    EXPECT_FALSE(fs::exists(stop_record()));
    EXPECT_FALSE(fs::exists(stop_record().replace_filename("stop-sent")));
    EXPECT_FALSE(fs::exists(deploy_record()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
};

std::vector<std::string> killed_at(const std::vector<std::string> &args, const KillPoint &point) {
  static std::map<std::tuple<std::vector<std::string>, KillPoint>, std::vector<std::string>> counted_before;
  auto &options = counted_before[{args, point}];
  if (!options.empty()) return options;
  std::string call;
  int n = 0;
  {
    Standalone<StopRecordTest> counted;
    const std::string staging = counted.upgrade_staging();
    if (point.stop_lost_first) counted.cut_at_the_stop(staging, {"--stop"});
    const std::string traced = point.after.empty() ? "pidfd_send_signal" : "pidfd_send_signal," + point.after;
    InstallerRun outcome;
    bool stopped = false;
    for (const TracedCall &traced_call : counted.traced_run(staging, args, traced, &outcome)) {
      const bool stop = traced_call.call == "pidfd_send_signal";
      if (n == 0 && stop && traced_call.line.find("SIGTERM") != std::string::npos) {
        stopped = true;
        if (point.after.empty()) std::tie(call, n) = std::tie(traced_call.call, traced_call.n);
      } else if (n == 0 && stopped && !stop) {
        std::tie(call, n) = std::tie(traced_call.call, traced_call.n);
      }
    }
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  }
  EXPECT_GT(n, 0) << "no stop was sent, or nothing of " << point.after << " came after it";
  options = {"/usr/bin/strace",
             "-qq",
             "-o",
             "/dev/null",
             "-e",
             "trace=" + call,
             "-e",
             "inject=" + call + ":signal=KILL:when=" + std::to_string(n)};
  return options;
}

struct CutMode {
  const char *name;
  std::vector<std::string> args;
};

void PrintTo(const CutMode &mode, std::ostream *out) { *out << mode.name; }

const CutMode kCutModes[] = {
    {"AnUpdate", CrashMachine::deploy_args()},
    {"ARemoval", {"--remove-desktop"}},
    {"AStop", {"--stop"}},
};

class CutAtTheStop : public StopRecordTest, public ::testing::WithParamInterface<CutMode> {};

// The recovery asks for the stop again, lets it end and starts the service
// afresh: it runs, answers and reads running, and no record is left. An
// update and then a removal go through as on any machine.
TEST_P(CutAtTheStop, TheRecoveryStartsTheServiceAgainAndEveryModeWorks) {
  const std::string staging = upgrade_staging();
  const pid_t wedged = cut_at_the_stop(staging, GetParam().args);

  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  expect_running_afresh(wedged);

  auto updated = run(staging, deploy_args());
  EXPECT_EQ(updated.exit_code, 0) << updated.standard_error;
  EXPECT_TRUE(is_installed(snapshot(), "b"));
  EXPECT_TRUE(service_answers()) << service_manager_view();
  auto removed = run(staging, {"--remove-desktop"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_TRUE(service_gone()) << service_manager_view();
}

INSTANTIATE_TEST_SUITE_P(StopRecord, CutAtTheStop, ::testing::ValuesIn(kCutModes),
                         [](const ::testing::TestParamInfo<CutMode> &info) { return info.param.name; });

// Cut at the stop, the next run needs no recovery first: whatever it does
// with the service, it asks for the lost stop again and lets it end first.
// A removal removes everything, an install starts the service afresh, a
// stop leaves it stopped.
enum class Leaves { kNothingInstalled, kTheServiceRunningAfresh, kTheServiceStopped };

struct RunAfterTheCut {
  const char *name;
  std::vector<std::string> cut;
  // A service command of the installed program, or an installer mode.
  bool service_command;
  std::vector<std::string> args;
  Leaves leaves;
};

void PrintTo(const RunAfterTheCut &run, std::ostream *out) { *out << run.name; }

const RunAfterTheCut kRunsAfterTheCut[] = {
    {"ARemovalAfterARemoval", {"--remove-desktop"}, false, {"--remove-desktop"}, Leaves::kNothingInstalled},
    {"AnInstallAfterAStop", {"--stop"}, true, {"--install"}, Leaves::kTheServiceRunningAfresh},
    {"AStopAfterAStop", {"--stop"}, false, {"--stop"}, Leaves::kTheServiceStopped},
};

class RunAfterTheCutAtTheStop : public StopRecordTest,
                                public ::testing::WithParamInterface<RunAfterTheCut> {};

TEST_P(RunAfterTheCutAtTheStop, NeedsNoRecoveryFirst) {
  const RunAfterTheCut &then = GetParam();
  const std::string staging = upgrade_staging();
  const pid_t wedged = cut_at_the_stop(staging, then.cut);
  auto ran = then.service_command ? run_installed(then.args) : run(staging, then.args);
  EXPECT_EQ(ran.exit_code, 0) << ran.standard_error;
  switch (then.leaves) {
    case Leaves::kNothingInstalled:
      EXPECT_TRUE(service_gone()) << service_manager_view();
      EXPECT_FALSE(fs::exists(c("Apps/Varko/varko.exe")));
      break;
    case Leaves::kTheServiceRunningAfresh:
      expect_running_afresh(wedged);
      break;
    case Leaves::kTheServiceStopped:
      EXPECT_EQ(status().status.current_state, platform::kServiceStopped) << service_manager_view();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(StopRecord, RunAfterTheCutAtTheStop, ::testing::ValuesIn(kRunsAfterTheCut),
                         [](const ::testing::TestParamInfo<RunAfterTheCut> &info) {
                           return info.param.name;
                         });

// A --stop gives up on a service slow to stop (held at its last report):
// the stop went, and is under way. The recovery after it lets that stop
// end and starts nothing, and sends no stop of its own: one stop in all
// reached the service, and it ends stopped, as the administrator meant.
TEST_F(StopRecordTest, ARecoveryAfterAStopThatGaveUpLetsTheServiceStop) {
  const std::string staging = upgrade_staging();
  HeldStopReport held(root_path());
  ASSERT_TRUE(held.ok());
  InstallerRun stopped;
  int sent = stops_sent(traced_run(staging, {"--stop"}, "pidfd_send_signal", &stopped));
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.standard_error, service::kStillStoppingText);
  ASSERT_TRUE(held.held()) << "the stop was not held back: " << service_manager_view();
  {
    // Let go should the recovery wait for that stop to end, to start the
    // service again, as it must not.
    ReleaseWhenStopWaitedFor release(*this, staging, held.pid(), [&] { return held.release(); });
    InstallerRun recovered;
    sent += stops_sent(traced_run(staging, {"--recover-installation"}, "pidfd_send_signal", &recovered));
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_FALSE(release.released()) << "the recovery waited to start the service again";
  }
  held.release();
  ASSERT_TRUE(held.wait_for_end(test_support::kPeerLimit));
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(status().status.current_state, platform::kServiceStopped) << service_manager_view();
  EXPECT_FALSE(fs::exists(deploy_record()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// After a stop that was never sent, a run sends it again and then dies
// (killed at its first rename after it, where the manager marks the stop
// sent, or at its next look at the service), or gives up on it (the
// service held at its last report). The service stops; the recovery after
// it, once the service has ended, must start it again, and the old
// installation stands.
struct ResentStop {
  const char *name;
  std::vector<std::string> args;
  // The calls the run is killed at the first of, after the stop; none:
  // it runs to its end while the service is slow to stop.
  const char *killed_after;
};

void PrintTo(const ResentStop &resent, std::ostream *out) { *out << resent.name; }

constexpr const char *kNextRename = "rename,renameat,renameat2";
constexpr const char *kNextLook = "inotify_add_watch";

const ResentStop kResentStops[] = {
    {"TheRecoveryKilledAtItsNextRename", {"--recover-installation"}, kNextRename},
    {"TheRecoveryKilledAtItsNextLook", {"--recover-installation"}, kNextLook},
    {"AnUpdateKilledAtItsNextRename", CrashMachine::deploy_args(), kNextRename},
    {"AnUpdateKilledAtItsNextLook", CrashMachine::deploy_args(), kNextLook},
    {"AnUpdateGivingUpOnIt", CrashMachine::deploy_args(), nullptr},
};

class AfterTheLostStopSentAgain : public StopRecordTest, public ::testing::WithParamInterface<ResentStop> {};

TEST_P(AfterTheLostStopSentAgain, TheRecoveryStartsTheServiceAgain) {
  const ResentStop &resent = GetParam();
  const std::string staging = upgrade_staging();
  const Snapshot old = snapshot();
  const pid_t wedged = cut_at_the_stop(staging, {"--stop"});
  if (resent.killed_after) {
    auto process = platform::open_process(wedged);
    ASSERT_TRUE(process);
    auto killed =
        run(staging, resent.args, CallerKind::kStandard, killed_at(resent.args, {true, resent.killed_after}));
    EXPECT_EQ(killed.exit_code, -1) << killed.standard_error;
    // The stop went, and the service ends before anyone looks again.
    ASSERT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
  } else {
    HeldStopReport held(root_path());
    ASSERT_TRUE(held.ok());
    {
      ReleaseWhenStopWaitedFor release(*this, staging, wedged, [&] { return held.release(); });
      auto gave_up = run(staging, resent.args);
      EXPECT_EQ(gave_up.exit_code, 1);
      EXPECT_TRUE(gave_up.standard_error.starts_with(service::kStillStoppingText)) << gave_up.standard_error;
    }
    held.release();
    EXPECT_TRUE(held.wait_for_end(test_support::kPeerLimit));
  }
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  expect_running_afresh(wedged);
  EXPECT_EQ(snapshot(), old) << CrashMachine::differences(snapshot(), old);
}

INSTANTIATE_TEST_SUITE_P(StopRecord, AfterTheLostStopSentAgain, ::testing::ValuesIn(kResentStops),
                         [](const ::testing::TestParamInfo<ResentStop> &info) { return info.param.name; });

// An update cut short while the old service stopped keeps its record, so
// that whoever finds it starts the service again. A removal after it does
// not: it removes the service, which here would never answer (a program
// that serves no pipe stands in its place), and leaves nothing behind.
TEST_F(StopRecordTest, ARemovalNeedsNoAnswerFromTheServiceOfAnUpdateCutShort) {
  const std::string staging = upgrade_staging();
  const pid_t old = cut_at_the_stop(staging, deploy_args());
  auto process = platform::open_process(old);
  ASSERT_TRUE(process);
  // The stop that the update meant to send, and the end of that service.
  ASSERT_EQ(::kill(old, SIGTERM), 0);
  ASSERT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
  ASSERT_TRUE(fs::exists(deploy_record()));
  const std::string program = program_directory() + "/varko-broker.exe";
  struct stat installed {};
  ASSERT_EQ(::stat(program.c_str(), &installed), 0);
  fs::copy_file(test_support::tool_binary("varko_test_service"), program,
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(program.c_str(), installed.st_mode & 07777), 0);

  auto removed = run(staging, {"--remove-desktop"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_TRUE(service_gone()) << service_manager_view();
  EXPECT_FALSE(fs::exists(c("Apps/Varko/varko.exe")));
  EXPECT_FALSE(fs::exists(fs::path(installation_directory()) / "active.json"));
  EXPECT_FALSE(fs::exists(deploy_record()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace installer_test
