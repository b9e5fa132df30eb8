// A service that the machine holds back (here stopped with SIGSTOP, as a
// busy machine can keep a process from running for a while) while an
// installer stops or starts it. The installer's waits run out first; the
// service then carries out what was asked of it late, and an installer must
// never take it for a service that will go on running, nor give up on a
// stop that a starting service refused.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "crash_machine.h"
#include "platform/scm.h"
#include "platform/unique_fd.h"
#include "service/commands.h"
#include "support/ipc_fixtures.h"
#include "support/limits.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

// The pause between the preparation's looks at the old service's stop, in
// poll's terms: a longer pause is one of the wait for a stop that was asked
// for before.
constexpr long kPreparationPauseMs = 100;
constexpr const char *kUntrustedOwner = "服务路径由不受信任账号拥有，请由管理员修复安装目录";

// Whether the held service has a stop waiting for it: the control's signal,
// which it blocks to read it in order, is pending.
bool stop_sent_to(pid_t service) {
  std::ifstream status("/proc/" + std::to_string(service) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// The process of the first launch of the service after `previous`'s, as
// the manager names it in its launch record (watched by `watch`).
pid_t next_launch(int watch, const fs::path &launch, pid_t previous) {
  for (;;) {
    std::ifstream record(launch);
    for (std::string line; std::getline(record, line);) {
      if (line.rfind("pid=", 0) == 0 && std::stol(line.substr(4)) != previous)
        return static_cast<pid_t>(std::stol(line.substr(4)));
    }
    pollfd changed{watch, POLLIN, 0};
    if (::poll(&changed, 1, test_support::in_ms(test_support::kProgramLimit)) != 1) return 0;
    char events[4096];
    [[maybe_unused]] auto got = ::read(watch, events, sizeof events);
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

  // Whether a thread of an installer run of `staging` is in a call that
  // `wanted` picks.
  bool installer_in(const std::string &staging, const std::function<bool(const BlockedCall &)> &wanted) {
    for (pid_t installer : installer_processes(staging)) {
      for (const BlockedCall &call : blocked_calls(installer)) {
        if (wanted(call)) return true;
      }
    }
    return false;
  }
};

// Lets the held stop go once an installer run of `staging` waits on the
// service manager, longer than the preparation does, for the stop to end;
// otherwise it stays held until the test lets it go. A watcher thread; it
// goes with the object.
class ReleaseWhenWaitedFor {
 public:
  ReleaseWhenWaitedFor(HeldServiceTest &test, std::string staging, HeldStopControl &stop)
      : test_(test), staging_(std::move(staging)), stop_(stop) {
    watcher_ = std::thread([this] { watch(); });
  }
  ~ReleaseWhenWaitedFor() {
    done_ = true;
    watcher_.join();
  }

 private:
  void watch() {
    while (!done_ && stop_.held()) {
      if (test_.installer_in(
              staging_, [](const BlockedCall &call) { return call.poll_limit_ms > kPreparationPauseMs; }))
        stop_.release();
      ::poll(nullptr, 0, 5);
    }
  }

  HeldServiceTest &test_;
  std::string staging_;
  HeldStopControl &stop_;
  std::atomic<bool> done_ = false;
  std::thread watcher_;
};

class StopHeldBack : public HeldServiceTest, public ::testing::WithParamInterface<DeployEnd> {};

// The old service's control thread is held, so that the stop the
// preparation sends stays to come while the service goes on answering; the
// preparation gives up on it. The deploy's end (or the recovery of a deploy
// cut short in that wait) must not take the answering service for one that
// runs on: the stop is let go once an installer waits for it, or else when
// the run is over, and then carried out. The old installation stands with
// its service answering, and no record is left.
TEST_P(StopHeldBack, TheOldServiceRunsAgainAfterTheStopItWasAskedFor) {
  const std::string staging = upgrade_staging();
  const Snapshot old = snapshot();
  const pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  auto process = platform::open_process(pid);
  ASSERT_TRUE(process);
  HeldStopControl stop(pid);
  ASSERT_TRUE(stop.held());
  if (GetParam().cut_short) {
    // Cut short while the preparation waits for the stop it asked for.
    std::thread killer([&] {
      test_support::eventually([&] {
        return installer_in(staging, [&](const BlockedCall &call) {
          return call.poll_limit_ms > 0 && call.poll_limit_ms <= kPreparationPauseMs && stop_sent_to(pid);
        });
      });
      for (pid_t installer : installer_processes(staging)) ::kill(installer, SIGKILL);
    });
    auto cut = run(staging, deploy_args());
    killer.join();
    EXPECT_EQ(cut.exit_code, -1) << cut.standard_error;
    ASSERT_TRUE(stop_sent_to(pid));
    ReleaseWhenWaitedFor release(*this, staging, stop);
    auto recovered = run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  } else {
    ReleaseWhenWaitedFor release(*this, staging, stop);
    auto failed = run(staging, deploy_args());
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.standard_error.starts_with(service::kStillStoppingText)) << failed.standard_error;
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
TEST_F(HeldServiceTest, ANewServiceHeldBackInItsStartIsRolledBackToTheOldOne) {
  const std::string staging = upgrade_staging();
  const Snapshot old = snapshot();
  const pid_t old_pid = service_pid();
  const fs::path records = fs::path(root_path()) / "services" / "VarkoBroker";
  platform::UniqueFd launches(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(launches.valid());
  ASSERT_GE(::inotify_add_watch(launches.get(), records.c_str(), IN_MOVED_TO), 0);
  std::optional<HeldBackService> held;
  std::string reported_when_held;
  std::thread holder([&] {
    const pid_t pid = next_launch(launches.get(), records / "launch", old_pid);
    // Held once it runs the service (its starter, which forked it from a
    // run of the same program, waits for that), before it gets to report
    // running.
    const std::string command = "/proc/" + std::to_string(pid) + "/cmdline";
    while (pid > 0 && test_support::read_text_file(command).find("--service") == std::string::npos)
      ::poll(nullptr, 0, 1);
    held.emplace(pid);
    reported_when_held = test_support::read_text_file((records / "status" / "state").string());
    // Let go once the installer's wait for its start has ended (its tool
    // run is gone) and the rollback waits for the stop it asked for.
    test_support::eventually(
        [&] {
          return installer_in(staging, [](const BlockedCall &call) { return call.number == kPollCall; });
        },
        test_support::kProgramLimit);
    held->release();
  });
  auto failed = run(staging, deploy_args());
  holder.join();
  ASSERT_TRUE(held && held->held() == false) << "the new service was never held";
  ASSERT_EQ(reported_when_held.find("state=4"), std::string::npos) << "it ran before it was held";
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.standard_error.starts_with("凭据服务未能启动，请修复安装")) << failed.standard_error;
  EXPECT_TRUE(held->wait_for_end(test_support::kPeerLimit));
  EXPECT_EQ(snapshot(), old);
  EXPECT_TRUE(service_answers()) << service_manager_view();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace installer_test
