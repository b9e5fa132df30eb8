// A service that the machine holds back (here stopped with SIGSTOP, as a
// busy machine can keep a process from running for a while) while an
// installer stops or starts it. The installer's waits run out first; the
// service then carries out what was asked of it late, and an installer must
// never take it for a service that will go on running, nor give up on a
// stop that a starting service refused.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "crash_machine.h"
#include "platform/scm.h"
#include "service/commands.h"
#include "support/ipc_fixtures.h"
#include "support/limits.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUntrustedOwner = "服务路径由不受信任账号拥有，请由管理员修复安装目录";

// Whether the held service has a stop waiting for it: the control's signal,
// which it blocks to read it in order, is pending.
bool stop_sent_to(pid_t service) { return test_support::signal_pending(service, SIGTERM); }

// The process that strace, writing `trace` with -f (each line starts with
// the process id), names as stopped by the SIGSTOP it injected, once that
// process is stopped; 0 until then.
pid_t stopped_in_trace(const std::string &trace) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
    const std::string status = test_support::read_text_file("/proc/" + std::to_string(pid) + "/status");
    if (status.find("\nState:\tt") != std::string::npos || status.find("\nState:\tT") != std::string::npos)
      return pid;
  }
  return 0;
}

// Ends the strace that writes `trace`, if it still runs, and returns once it
// has gone: what it traced runs on untraced, and nothing is stopped by it
// any more.
void end_tracer(const std::string &trace) {
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = test_support::read_text_file(it->path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (!command.starts_with("/usr/bin/strace ") || command.find(" " + trace + " ") == std::string::npos)
      continue;
    auto tracer = platform::open_process(static_cast<pid_t>(std::stol(name)));
    if (!tracer) continue;
    ::kill(tracer->pid(), SIGKILL);
    EXPECT_TRUE(platform::wait_process_exit(*tracer, test_support::in_ms(test_support::kPeerLimit)));
  }
}

class HeldServiceTest : public CrashMachine {
 public:
  // The installed build "a" and the staged build "b".
  std::string upgrade_staging() {
    const std::string first = stage_program("a");
    auto installed = run(first, deploy_args());
    EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
    return stage_program("b", "newer build");
  }

  // The service's pid as the manager reports it; 0 when none runs.
  pid_t service_pid() const {
    platform::ServiceManager manager(root_path(), platform::virtual_service_accounts());
    auto status = manager.query_status("VarkoBroker");
    return status ? static_cast<pid_t>(status->process_id) : 0;
  }
};

class StopHeldBack : public HeldServiceTest, public ::testing::WithParamInterface<DeployEnd> {};

// The old service's control thread is held, so that the stop the
// preparation sends stays to come while the service goes on answering; the
// preparation gives up on it. The deploy's end (or the recovery of a deploy
// cut short in that wait) must not take the answering service for one that
// runs on: it waits for that stop to end before it starts the service
// again, and the stop is let go then (or else when the run is over) and
// carried out. The old installation stands with its service answering, and
// no record is left.
TEST_P(StopHeldBack, TheOldServiceRunsAgainAfterTheStopItWasAskedFor) {
  const std::string staging = upgrade_staging();
  const Snapshot old = snapshot();
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  auto process = platform::open_process(pid);
  ASSERT_TRUE(process);
  HeldStopControl stop(pid);
  ASSERT_TRUE(stop.held());
  const auto let_go = [&] {
    const bool was_held = stop.held();
    stop.release();
    return was_held;
  };
  if (GetParam().cut_short) {
    // Cut short while the preparation waits for the stop it asked for.
    std::thread killer([&] {
      test_support::eventually([&] {
        return installer_waits_on(staging, pid, std::chrono::milliseconds(0), kCommandPause) &&
               stop_sent_to(pid);
      });
      for (pid_t installer : installer_processes(staging)) ::kill(installer, SIGKILL);
    });
    auto cut = run(staging, deploy_args());
    killer.join();
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    ASSERT_TRUE(stop_sent_to(pid));
    ReleaseWhenStopWaitedFor release(*this, staging, pid, let_go);
    auto recovered = run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_TRUE(release.released()) << "the recovery never waited for the held stop to end";
  } else {
    ReleaseWhenStopWaitedFor release(*this, staging, pid, let_go);
    auto failed = run(staging, deploy_args());
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.standard_error.starts_with(service::kStillStoppingText)) << failed.standard_error;
    EXPECT_TRUE(release.released()) << "the deploy never waited for the held stop to end";
  }
  stop.release();
  EXPECT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
  EXPECT_EQ(snapshot(), old);
  EXPECT_TRUE(service_answers()) << service_manager_view();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Held, StopHeldBack, ::testing::ValuesIn(deploy_ends()), deploy_end_name);

// A preparation refused at its check of the program directory's files
// stopped nothing: the service runs on, the deploy's record goes, and a
// removal, which does not need those files, is not held up by it.
TEST_F(HeldServiceTest, AnUpdateRefusedAtItsChecksLeavesTheServiceRunningAndNoRecord) {
  const std::string staging = upgrade_staging();
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  // A file in the program directory that an ordinary account owns.
  const std::string untrusted = program_directory() + "/uninstall.exe";
  struct stat before {};
  ASSERT_EQ(::stat(untrusted.c_str(), &before), 0);
  ASSERT_EQ(::chown(untrusted.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  auto refused = run(staging, deploy_args());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.standard_error, kUntrustedOwner);
  EXPECT_EQ(service_pid(), pid);
  EXPECT_TRUE(service_answers()) << service_manager_view();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  auto removed = run(staging, {"--remove-desktop"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_TRUE(service_gone());
  ASSERT_EQ(::chown(untrusted.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
}

// The new service's start is held back beyond the installer's wait for it
// ("凭据服务未能启动，请修复安装"). The rollback's stop comes while it is
// still starting, which refuses the control: the stop is asked again once
// it runs, and the old installation stands with its service answering.
//
// The deploy runs traced from its start (strace -f, the tracer a process of
// its own, so that what ends the run is the deploy), and so the new service
// is traced from its birth: it is stopped as it opens the file of its
// second report (its first says that it starts, its second that it runs),
// and stays so until the rollback waits for the stop it asked for. The
// tracer goes before the test lets the service go: nothing started later
// (the old service again) is traced or stopped.
TEST_F(HeldServiceTest, ANewServiceHeldBackInItsStartIsRolledBackToTheOldOne) {
  const std::string staging = upgrade_staging();
  const Snapshot old = snapshot();
  const fs::path records = fs::path(root_path()) / "services" / "VarkoBroker";
  const std::string trace = root_path() + "/start.trace";
  const std::vector<std::string> tracer = {"/usr/bin/strace",
                                           "-D",
                                           "-f",
                                           "-qq",
                                           "-o",
                                           trace,
                                           "-P",
                                           (records / "status" / "state.new").string(),
                                           "-e",
                                           "trace=openat",
                                           "-e",
                                           "inject=openat:signal=STOP:when=2"};
  // What the test saw of the held service.
  struct Hold {
    std::optional<platform::ProcessHandle> service;
    std::string launched;   // the manager's launch record when it was held
    std::string reported;   // its own report then
    bool released = false;  // let go once the rollback waited for its stop
  } hold;
  std::atomic<bool> deployed = false;
  std::thread holder([&] {
    pid_t held = 0;
    test_support::eventually([&] { return (held = stopped_in_trace(trace)) > 0 || deployed; },
                             test_support::kProgramLimit);
    if (held <= 0) return;
    if (auto process = platform::open_process(held)) hold.service.emplace(std::move(*process));
    hold.launched = test_support::read_text_file(records / "launch");
    hold.reported = test_support::read_text_file(records / "status" / "state");
    // The wait for its start ran in the service tool; the rollback's wait
    // for its stop is the installer's own, on this very process.
    const bool waited = test_support::eventually(
        [&] {
          return deployed || installer_waits_on(staging, held, std::chrono::milliseconds(0), kCommandPause);
        },
        test_support::kProgramLimit);
    end_tracer(trace);
    hold.released = waited && !deployed && ::kill(held, SIGCONT) == 0;
    if (!hold.released) ::kill(held, SIGCONT);
  });
  auto failed = run(staging, deploy_args(), CallerKind::kStandard, tracer);
  deployed = true;
  holder.join();
  end_tracer(trace);
  ASSERT_TRUE(hold.service) << "the new service was never held";
  const std::string held = std::to_string(hold.service->pid());
  EXPECT_NE(hold.launched.find("pid=" + held + "\n"), std::string::npos)
      << "the process held is not the service's launch: " << hold.launched;
  EXPECT_NE(hold.reported.find("pid=" + held + "\n"), std::string::npos) << hold.reported;
  EXPECT_NE(hold.reported.find("\nstate=2\n"), std::string::npos)
      << "not held while it starts: " << hold.reported;
  EXPECT_TRUE(hold.released) << "the rollback never waited for the stop of the held service";
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.standard_error.starts_with("凭据服务未能启动，请修复安装")) << failed.standard_error;
  EXPECT_TRUE(platform::wait_process_exit(*hold.service, test_support::in_ms(test_support::kPeerLimit)));
  EXPECT_EQ(snapshot(), old);
  EXPECT_TRUE(service_answers()) << service_manager_view();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace installer_test
