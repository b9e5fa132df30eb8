// An installer run killed at the call that sends the service its stop: the
// service manager has recorded the stop, the service never got it, and it
// runs on while it reads stopping. The recovery must end with it running
// and answering, and every mode that stops it must still work; nothing
// waits for a stop that is never to come.
//
// Also a removal after an update cut short while the old service stopped,
// where the service put back never answers: the removal, which removes the
// service next, must not need it to.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crash_machine.h"
#include "platform/scm.h"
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

// The strace options that kill a run of `args` as it sends the service its
// stop: which of its signals that is, counted on a machine of its own
// (others go before it, such as looks whether a process lives).
std::vector<std::string> killed_at_the_stop(const std::vector<std::string> &args) {
  int n = 0;
  {
    Standalone<CrashMachine> counted;
    const std::string staging = upgrade_staging(counted);
    InstallerRun outcome;
    for (const TracedCall &call : counted.traced_run(staging, args, "pidfd_send_signal", &outcome)) {
      if (n == 0 && call.line.find("SIGTERM") != std::string::npos) n = call.n;
    }
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  }
  EXPECT_GT(n, 0) << "no stop was sent";
  return {"/usr/bin/strace",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=pidfd_send_signal",
          "-e",
          "inject=pidfd_send_signal:signal=KILL:when=" + std::to_string(n)};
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
    auto cut = run(staging, args, CallerKind::kStandard, killed_at_the_stop(args));
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    const auto wedged = status();
    EXPECT_EQ(wedged.status.current_state, platform::kServiceStopPending) << service_manager_view();
    EXPECT_EQ(static_cast<pid_t>(wedged.process_id), before);
    EXPECT_TRUE(fs::exists(stop_record()));
    // The desktop's look goes by the manager: "凭据服务未运行".
    EXPECT_FALSE(service_answers());
    return before;
  }
};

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
  const auto after = status();
  EXPECT_EQ(after.status.current_state, platform::kServiceRunning) << service_manager_view();
  EXPECT_NE(static_cast<pid_t>(after.process_id), wedged);
  EXPECT_TRUE(service_answers()) << service_manager_view();
  EXPECT_FALSE(fs::exists(stop_record()));
  EXPECT_FALSE(fs::exists(deploy_record()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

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

// Cut at the stop, the same run's mode run again needs no recovery first:
// the stop is asked again and carried out.
TEST_F(StopRecordTest, ARemovalRunAgainAfterOneCutAtTheStopRemovesEverything) {
  const std::string staging = upgrade_staging();
  cut_at_the_stop(staging, {"--remove-desktop"});
  auto removed = run(staging, {"--remove-desktop"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_TRUE(service_gone()) << service_manager_view();
  EXPECT_FALSE(fs::exists(c("Apps/Varko/varko.exe")));
}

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
