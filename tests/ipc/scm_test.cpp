#include "platform/scm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>

#include "platform/accounts.h"
#include "platform/dpapi.h"
#include "support/ipc_fixtures.h"
#include "support/limits.h"
#include "support/process_hold.h"

// What happens between the manager's read of a service's report and its
// look at the process (see StoppedReportWinsOverTheEarlierRead).
std::function<void()> g_after_status_read;

namespace platform::detail {
void status_read_seam() {
  if (auto step = std::exchange(g_after_status_read, nullptr)) step();
}
}  // namespace platform::detail

namespace {

using platform::ServiceManager;
using test_support::IpcTestRoot;

constexpr std::string_view kService = "VarkoBroker";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = root_.install_test_service();
    config_.display_name = "VarkoBroker";
    config_.binary = binary_;
    config_.arguments = {"--service"};
    config_.account = "NT SERVICE\\VarkoBroker";
    config_.supplementary_groups = {65030};
  }

  void TearDown() override {
    // Never leave a service process behind.
    if (auto status = manager_.query_status(kService); status && status->process_id != 0) {
      if (auto process = platform::open_process(status->process_id)) {
        (void)platform::terminate_process(*process);
        platform::wait_process_exit(*process, 5000);
      }
    }
  }

  // Polls the manager until the state is reached, within a bound.
  platform::ServiceStatusProcess wait_for(std::uint32_t state) {
    platform::ServiceStatusProcess last;
    test_support::eventually([&] {
      auto status = manager_.query_status(kService);
      if (status) last = *status;
      return status && status->status.current_state == state;
    });
    return last;
  }

  // The status once it is in `state`, looked at again at each change of it.
  platform::ServiceStatusProcess wait_for_change_to(std::uint32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPeerLimit;
    for (;;) {
      platform::ServiceStatusWatch watch(root_.path(), kService);
      EXPECT_TRUE(watch.valid());
      auto status = manager_.query_status(kService);
      if ((status && status->status.current_state == state) || !watch.wait_until(deadline))
        return status ? *status : platform::ServiceStatusProcess{};
    }
  }

  // Asks the running service to stop and waits for its last report; its
  // process, held, which a service that lingers has not left yet.
  std::optional<platform::ProcessHandle> stop_running(const platform::ServiceStatusProcess &running) {
    auto process = platform::open_process(running.process_id);
    if (!process) return std::nullopt;
    EXPECT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
    EXPECT_EQ(wait_for_change_to(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
    return std::move(*process);
  }

  // A hold point the service's account may reach.
  test_support::ProcessHold hold(const char *name) {
    return test_support::ProcessHold(root_.path() / name, test_support::ipc_service_account().uid);
  }

  // A running service whose process stops, once told to stop, at `stop_held`
  // until the test releases it.
  platform::ServiceStatusProcess start_held_at_its_stop(const test_support::ProcessHold &stop_held) {
    EXPECT_TRUE(stop_held.ok());
    config_.arguments = {"--service", "--hold-stop=" + stop_held.path().string()};
    return start_running();
  }

  platform::ServiceStatusProcess start_running() {
    EXPECT_TRUE(manager_.create_service(kService, config_));
    auto started = manager_.start_service(kService);
    EXPECT_TRUE(started) << started.error();
    return wait_for(platform::kServiceRunning);
  }

  IpcTestRoot root_;
  std::filesystem::path binary_;
  platform::ServiceConfig config_;
  ServiceManager manager_{root_.path(), [](std::string_view) -> platform::Win32Result<platform::AccountSpec> {
                            return test_support::ipc_service_account();
                          }};
};

TEST_F(ServiceManagerTest, RegistrationRoundTripsAndIsUnique) {
  EXPECT_EQ(manager_.open_service(kService).error(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_TRUE(manager_.create_service(kService, config_));
  EXPECT_TRUE(manager_.open_service(kService));
  EXPECT_EQ(*manager_.query_config(kService), config_);
  EXPECT_EQ(manager_.create_service(kService, config_).error(), platform::ERROR_SERVICE_EXISTS);

  config_.arguments = {"--service", "--pipe=close"};
  config_.start_type = platform::kServiceAutoStart;
  ASSERT_TRUE(manager_.change_config(kService, config_));
  EXPECT_EQ(*manager_.query_config(kService), config_);

  // The DACL is kept, whatever else the descriptor holds.
  EXPECT_FALSE(manager_.query_security(kService)->dacl_present);
  platform::SecurityDescriptor descriptor;
  ASSERT_TRUE(platform::convert_sddl_to_security_descriptor(
      "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;LC;;;AU)(A;OICI;0x12019b;;;S-1-5-80-1-2-3-4-5)", &descriptor));
  ASSERT_TRUE(manager_.set_security(kService, descriptor));
  descriptor.owner.reset();
  EXPECT_EQ(*manager_.query_security(kService), descriptor);

  auto status = manager_.query_status(kService);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.current_state, platform::kServiceStopped);
  EXPECT_EQ(status->process_id, 0);

  EXPECT_EQ(manager_.create_service("../escape", config_).error(), platform::ERROR_INVALID_NAME);
  auto relative = config_;
  relative.binary = "bin/varko_test_service";
  EXPECT_EQ(manager_.create_service("Other", relative).error(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceManagerTest, SidTypeIsKeptApartFromTheConfiguration) {
  EXPECT_EQ(manager_.set_sid_type(kService, platform::kServiceSidTypeUnrestricted).error(),
            platform::ERROR_SERVICE_DOES_NOT_EXIST);
  ASSERT_TRUE(manager_.create_service(kService, config_));
  EXPECT_EQ(*manager_.query_sid_type(kService), platform::kServiceSidTypeNone);
  for (std::uint32_t type : {platform::kServiceSidTypeUnrestricted, platform::kServiceSidTypeRestricted,
                             platform::kServiceSidTypeNone, platform::kServiceSidTypeUnrestricted}) {
    ASSERT_TRUE(manager_.set_sid_type(kService, type)) << type;
    EXPECT_EQ(*manager_.query_sid_type(kService), type);
  }
  for (std::uint32_t unknown : {2u, 4u, 0xffffffffu}) {
    EXPECT_EQ(manager_.set_sid_type(kService, unknown).error(), platform::ERROR_INVALID_PARAMETER) << unknown;
  }
  // A reconfiguration leaves it alone, as ChangeServiceConfig does.
  config_.start_type = platform::kServiceAutoStart;
  ASSERT_TRUE(manager_.change_config(kService, config_));
  EXPECT_EQ(*manager_.query_sid_type(kService), platform::kServiceSidTypeUnrestricted);

  // Changing it takes the right to change the configuration, and root.
  auto reader = manager_.open_service(kService, platform::kServiceReadAccess);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->set_sid_type(platform::kServiceSidTypeNone).error(), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(*reader->query_sid_type(), platform::kServiceSidTypeUnrestricted);
  std::string seen = test_support::run_as_uid(60040, [&] {
    auto set = manager_.set_sid_type(kService, platform::kServiceSidTypeNone);
    auto query = manager_.query_sid_type(kService);
    return (set ? std::string("ok") : std::to_string(set.error())) + " " +
           (query ? std::to_string(*query) : "query " + std::to_string(query.error()));
  });
  EXPECT_EQ(seen, "5 1");
}

TEST_F(ServiceManagerTest, StartsAsTheServiceAccountAndStopsThroughTheHandler) {
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  ASSERT_GT(running.process_id, 0);
  EXPECT_EQ(running.status.controls_accepted,
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);

  auto process = platform::open_process(running.process_id);
  ASSERT_TRUE(process);
  auto uids = platform::process_uids(*process);
  EXPECT_EQ(uids->real, 65010u);
  EXPECT_EQ(uids->saved, 65010u);
  std::string status_text =
      test_support::read_text_file("/proc/" + std::to_string(running.process_id) + "/status");
  // The configured group, and the machine-key group every service gets so
  // that it can unseal what it stored.
  gid_t key_group = 0;
  ASSERT_TRUE(platform::machine_key_group(&key_group));
  std::string groups_line = status_text.substr(status_text.find("Groups:"));
  groups_line = " " + groups_line.substr(7, groups_line.find('\n') - 7) + " ";
  for (char &c : groups_line) c = c == '\t' ? ' ' : c;
  EXPECT_NE(groups_line.find(" 65030 "), std::string::npos) << groups_line;
  EXPECT_NE(groups_line.find(" " + std::to_string(key_group) + " "), std::string::npos) << groups_line;
  std::string environment =
      test_support::read_text_file("/proc/" + std::to_string(running.process_id) + "/environ");
  EXPECT_NE(environment.find("VARKO_SYSTEM_ROOT=" + root_.path().string()), std::string::npos);
  EXPECT_EQ(::getsid(running.process_id), running.process_id);
  // No console: a starter that reads its own output to the end must not
  // wait for the service.
  for (int fd : {0, 1, 2}) {
    std::string fd_path = "/proc/" + std::to_string(running.process_id) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(fd_path), "/dev/null") << fd;
  }

  EXPECT_EQ(manager_.start_service(kService).error(), platform::ERROR_SERVICE_ALREADY_RUNNING);
  auto interrogated = manager_.control_service(kService, platform::kServiceControlInterrogate);
  ASSERT_TRUE(interrogated);
  EXPECT_EQ(interrogated->current_state, platform::kServiceRunning);

  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  auto stopped = wait_for(platform::kServiceStopped);
  EXPECT_EQ(stopped.status.current_state, platform::kServiceStopped);
  EXPECT_EQ(stopped.process_id, 0);
  EXPECT_EQ(stopped.status.service_specific_exit_code, platform::kServiceControlStop);
  EXPECT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlStop).error(),
            platform::ERROR_SERVICE_NOT_ACTIVE);

  // It starts again after a stop, as a new process.
  auto again = manager_.start_service(kService);
  ASSERT_TRUE(again) << again.error();
  auto rerun = wait_for(platform::kServiceRunning);
  EXPECT_EQ(rerun.status.current_state, platform::kServiceRunning);
  EXPECT_NE(rerun.process_id, running.process_id);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlShutdown));
  EXPECT_EQ(wait_for(platform::kServiceStopped).status.service_specific_exit_code,
            platform::kServiceControlShutdown);
}

// A query that read "running" and then finds the process gone has raced the
// service's own last report: the service said "stopped" and exited in
// between, and that report is what counts, not an abort.
TEST_F(ServiceManagerTest, StoppedReportWinsOverTheEarlierRead) {
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  auto process = platform::open_process(running.process_id);
  ASSERT_TRUE(process);
  bool exited = false;
  g_after_status_read = [&] {
    ASSERT_TRUE(platform::signal_process(*process, platform::kStopSignal));
    exited = platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit));
  };
  auto status = manager_.query_status(kService);
  ASSERT_TRUE(exited);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.current_state, platform::kServiceStopped);
  EXPECT_EQ(status->process_id, 0);
  EXPECT_EQ(status->status.win32_exit_code, 0u);
  EXPECT_EQ(status->status.service_specific_exit_code, platform::kServiceControlStop);
}

TEST_F(ServiceManagerTest, DeadOrReplacedProcessIsStopped) {
  struct Case {
    const char *what;
    std::function<void(const platform::ServiceStatusProcess &)> act;
    std::uint32_t win32_exit;
  } cases[] = {
      {"killed",
       [](const platform::ServiceStatusProcess &running) {
         auto process = platform::open_process(running.process_id);
         ASSERT_TRUE(platform::terminate_process(*process));
         ASSERT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
       },
       platform::ERROR_PROCESS_ABORTED},
      {"launch record names another process",
       [&](const platform::ServiceStatusProcess &) {
         // This test process: alive, but not the launched one and not the
         // service's account.
         auto launch = root_.path() / "services" / "VarkoBroker" / "launch";
         std::ofstream(launch) << "pid=" << ::getpid() << "\nstart=1\n";
       },
       platform::ERROR_PROCESS_ABORTED},
      {"registered program replaced",
       [&](const platform::ServiceStatusProcess &) {
         auto moved = config_;
         moved.binary = "/bin/true";
         ASSERT_TRUE(manager_.change_config(kService, moved));
       },
       platform::ERROR_PROCESS_ABORTED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    (void)manager_.delete_service(kService);
    auto running = start_running();
    ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
    c.act(running);
    auto status = manager_.query_status(kService);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status.current_state, platform::kServiceStopped);
    EXPECT_EQ(status->process_id, 0);
    EXPECT_EQ(status->status.win32_exit_code, c.win32_exit);
    EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlStop).error(),
              platform::ERROR_SERVICE_NOT_ACTIVE);
    if (auto process = platform::open_process(running.process_id)) {
      (void)platform::terminate_process(*process);
      platform::wait_process_exit(*process, 5000);
    }
  }
}

TEST_F(ServiceManagerTest, StartingServiceRefusesControls) {
  config_.arguments = {"--service", "--stay-pending"};
  auto pending = [&] {
    EXPECT_TRUE(manager_.create_service(kService, config_));
    EXPECT_TRUE(manager_.start_service(kService));
    return wait_for(platform::kServiceStartPending);
  }();
  EXPECT_EQ(pending.status.current_state, platform::kServiceStartPending);
  EXPECT_GT(pending.process_id, 0);
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlStop).error(),
            platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

TEST_F(ServiceManagerTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  ASSERT_TRUE(manager_.create_service(kService, config_));
  std::string command =
      "VARKO_SYSTEM_ROOT=" + root_.path().string() + " " + binary_.string() + " --service 2>&1";
  FILE *run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char buffer[256] = {};
  std::string output;
  while (std::fgets(buffer, sizeof buffer, run)) output += buffer;
  int status = ::pclose(run);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(output, "dispatcher failed: 1063\n");
}

TEST_F(ServiceManagerTest, DeleteRemovesAStoppedServiceAndMarksARunningOne) {
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  ASSERT_TRUE(manager_.delete_service(kService));
  // Still there while it runs, but it cannot be registered anew.
  EXPECT_TRUE(manager_.open_service(kService));
  EXPECT_EQ(manager_.create_service(kService, config_).error(), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(manager_.delete_service(kService).error(), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(manager_.start_service(kService).error(), platform::ERROR_SERVICE_MARKED_FOR_DELETE);

  // Held before the stop: a quick stop would leave no process to open.
  auto process = platform::open_process(running.process_id);
  ASSERT_TRUE(process);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  ASSERT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
  EXPECT_EQ(manager_.open_service(kService).error(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "services" / "VarkoBroker"));
  EXPECT_TRUE(manager_.create_service(kService, config_));
  ASSERT_TRUE(manager_.delete_service(kService));
  EXPECT_EQ(manager_.query_status(kService).error(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

// Likewise a stopped service is deleted at once, its name free for a new
// registration, while its process still lingers.
TEST_F(ServiceManagerTest, DeletesAStoppedServiceWhoseProcessIsStillOnItsWayOut) {
  test_support::ProcessHold exit_held = hold("hold-exit");
  ASSERT_TRUE(exit_held.ok());
  config_.arguments = {"--service", "--hold-exit=" + exit_held.path().string()};
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  auto process = stop_running(running);
  ASSERT_TRUE(process && exit_held.wait_held());

  ASSERT_TRUE(manager_.delete_service(kService));
  EXPECT_EQ(manager_.open_service(kService).error(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(manager_.create_service(kService, config_));
  EXPECT_TRUE(platform::process_alive(*process));
  exit_held.release();
  EXPECT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
}

// The service reports nothing between a stop and its stopped report, and may
// go on answering meanwhile: from the control on it is stopping, not
// running, so that nobody takes it for a service that will go on running.
TEST_F(ServiceManagerTest, AServiceToldToStopIsStoppingUntilItHasStopped) {
  test_support::ProcessHold stop_held = hold("hold-stop");
  auto running = start_held_at_its_stop(stop_held);
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  ASSERT_EQ(stop_held.wait_held(), running.process_id);

  auto stopping = manager_.query_status(kService);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status.current_state, platform::kServiceStopPending);
  EXPECT_EQ(stopping->process_id, running.process_id);
  EXPECT_EQ(stopping->status.controls_accepted, 0u);
  // The stop went, and is under way while its own report still says it
  // runs: asked again, it is not sent again, nor is a shutdown.
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlStop).error(),
            platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlShutdown).error(),
            platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_FALSE(test_support::signal_pending(running.process_id, platform::kStopSignal));
  EXPECT_FALSE(test_support::signal_pending(running.process_id, platform::kShutdownSignal));
  EXPECT_EQ(manager_.query_status(kService)->status.current_state, platform::kServiceStopPending);
  EXPECT_EQ(manager_.start_service(kService).error(), platform::ERROR_SERVICE_ALREADY_RUNNING);

  stop_held.release();
  EXPECT_EQ(wait_for_change_to(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
  // The next process was never told to stop.
  auto again = manager_.start_service(kService);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(wait_for_change_to(platform::kServiceRunning).status.current_state, platform::kServiceRunning);
  ASSERT_TRUE(stop_running(*manager_.query_status(kService)));
}

// A sender killed between the manager's record of a stop and the control
// leaves the record without its mark that the control went: the service
// reads stopping, still accepts the stop, and is sent it when asked again.
// From then on that stop is under way and never sent twice.
TEST_F(ServiceManagerTest, AStopKeptButNeverSentIsSentWhenAskedAgainAndOnlyThen) {
  test_support::ProcessHold stop_held = hold("hold-stop");
  auto running = start_held_at_its_stop(stop_held);
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  const auto record = root_.path() / "services" / "VarkoBroker";
  {
    std::ifstream launch(record / "launch");
    std::ofstream(record / "stop-requested") << launch.rdbuf();
  }
  ASSERT_EQ(::chmod((record / "stop-requested").c_str(), 0644), 0);

  auto kept = manager_.query_status(kService);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status.current_state, platform::kServiceStopPending);
  EXPECT_EQ(kept->process_id, running.process_id);
  EXPECT_EQ(kept->status.controls_accepted, platform::kServiceAcceptStop);
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlShutdown).error(),
            platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  ASSERT_EQ(stop_held.wait_held(), running.process_id);

  // Marked sent: the record under its other name, as root keeps it.
  EXPECT_FALSE(std::filesystem::exists(record / "stop-requested"));
  struct stat marked {};
  ASSERT_EQ(::stat((record / "stop-sent").c_str(), &marked), 0);
  EXPECT_EQ(marked.st_uid, 0u);
  EXPECT_EQ(marked.st_mode & 07777, 0644u);
  auto sent = manager_.query_status(kService);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status.current_state, platform::kServiceStopPending);
  EXPECT_EQ(sent->status.controls_accepted, 0u);
  EXPECT_EQ(manager_.control_service(kService, platform::kServiceControlStop).error(),
            platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_FALSE(test_support::signal_pending(running.process_id, platform::kStopSignal));

  stop_held.release();
  EXPECT_EQ(wait_for_change_to(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
}

TEST_F(ServiceManagerTest, OnlyRootChangesAndEveryoneQueries) {
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  std::string seen = test_support::run_as_uid(60040, [&] {
    std::string out;
    auto code = [](const auto &result) {
      return result ? std::string("ok") : std::to_string(result.error());
    };
    out += code(manager_.create_service("Other", config_)) + " ";
    out += code(manager_.change_config(kService, config_)) + " ";
    platform::SecurityDescriptor empty;
    empty.dacl_present = true;
    out += code(manager_.set_security(kService, empty)) + " ";
    out += code(manager_.start_service(kService)) + " ";
    out += code(manager_.control_service(kService, platform::kServiceControlStop)) + " ";
    out += code(manager_.control_service(kService, platform::kServiceControlShutdown)) + " ";
    out += code(manager_.delete_service(kService)) + " | ";
    // Nor may it say that a stop was sent to the service (the record of
    // one makes a running service read as stopping).
    const auto stop_record = root_.path() / "services" / "VarkoBroker" / "stop-requested";
    const int forged = ::open(stop_record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    out += std::to_string(forged < 0 ? errno : 0) + " | ";
    // Queries: the caller cannot read the service's image, yet the manager's
    // own launch record vouches for it.
    auto status = manager_.query_status(kService);
    out += status ? std::to_string(status->status.current_state) + " " + std::to_string(status->process_id)
                  : "query " + std::to_string(status.error());
    out += " " + code(manager_.query_config(kService));
    return out;
  });
  EXPECT_EQ(seen, "5 5 5 5 5 5 5 | 13 | 4 " + std::to_string(running.process_id) + " ok");
  EXPECT_EQ(manager_.query_status(kService)->status.current_state, platform::kServiceRunning);
}

// The record that a stop was sent counts only as root keeps it. The same
// text, naming this very process, in a file that root put in place for
// someone else (an ordinary account, the service's own account) or left
// for others to rewrite is not the manager's word: the service still reads
// running and accepts its stop. Root's own record, for contrast, makes it
// stopping.
TEST_F(ServiceManagerTest, AStopRecordCountsOnlyAsRootKeepsIt) {
  auto running = start_running();
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  const auto record = root_.path() / "services" / "VarkoBroker";
  std::string launch;
  {
    std::ifstream in(record / "launch");
    launch.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(launch.find("pid=" + std::to_string(running.process_id) + "\n"), std::string::npos) << launch;
  struct Planted {
    const char *whose;
    uid_t owner;
    mode_t mode;
    std::uint32_t state;
  };
  const Planted planted[] = {
      {"an ordinary account's", 60040, 0644, platform::kServiceRunning},
      {"the service account's", test_support::ipc_service_account().uid, 0644, platform::kServiceRunning},
      {"root's, writable by others", 0, 0666, platform::kServiceRunning},
      {"root's", 0, 0644, platform::kServiceStopPending},
  };
  for (const Planted &file : planted) {
    SCOPED_TRACE(file.whose);
    const auto temporary = record / "planted";
    { std::ofstream(temporary) << launch; }
    ASSERT_EQ(::chown(temporary.c_str(), file.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(temporary.c_str(), file.mode), 0);
    ASSERT_EQ(::rename(temporary.c_str(), (record / "stop-requested").c_str()), 0);
    auto status = manager_.query_status(kService);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status.current_state, file.state);
    EXPECT_EQ(status->process_id, running.process_id);
    if (file.state == platform::kServiceRunning) {
      EXPECT_EQ(status->status.controls_accepted, running.status.controls_accepted);
    }
    ASSERT_EQ(::unlink((record / "stop-requested").c_str()), 0);
  }
  ASSERT_TRUE(stop_running(*manager_.query_status(kService)));
}

}  // namespace

namespace {

TEST_F(ServiceManagerTest, ServicesRunAsTheirVirtualAccount) {
  ServiceManager manager(root_.path(), platform::virtual_service_accounts());
  auto system_account = config_;
  system_account.account = "LocalSystem";
  EXPECT_EQ(manager.create_service(kService, system_account).error(),
            platform::ERROR_INVALID_SERVICE_ACCOUNT);

  ASSERT_TRUE(manager.create_service(kService, config_));
  platform::VirtualAccount account;
  ASSERT_TRUE(platform::find_virtual_account("VarkoBroker", &account));
  EXPECT_GE(account.uid, platform::kVirtualUidFirst);
  EXPECT_LE(account.uid, platform::kVirtualUidLast);

  ASSERT_TRUE(manager.start_service(kService));
  auto running = wait_for(platform::kServiceRunning);
  ASSERT_EQ(running.status.current_state, platform::kServiceRunning);
  auto process = platform::open_process(running.process_id);
  ASSERT_TRUE(process);
  EXPECT_EQ(platform::process_uids(*process)->effective, account.uid);
  ASSERT_TRUE(manager.control_service(kService, platform::kServiceControlStop));
  EXPECT_EQ(wait_for(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
}

// A watch wakes when the service starts and when it stops, and not while
// nothing happens.
TEST_F(ServiceManagerTest, AStatusWatchWakesAtTheStartAndTheStop) {
  ASSERT_TRUE(manager_.create_service(kService, config_));
  {
    platform::ServiceStatusWatch quiet(root_.path(), kService);
    EXPECT_FALSE(quiet.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  platform::ServiceStatusWatch before_start(root_.path(), kService);
  ASSERT_TRUE(manager_.start_service(kService));
  EXPECT_TRUE(before_start.wait_until(std::chrono::steady_clock::now() + test_support::kPeerLimit));
  ASSERT_EQ(wait_for_change_to(platform::kServiceRunning).status.current_state, platform::kServiceRunning);

  platform::ServiceStatusWatch before_stop(root_.path(), kService);
  ASSERT_TRUE(manager_.control_service(kService, platform::kServiceControlStop));
  EXPECT_TRUE(before_stop.wait_until(std::chrono::steady_clock::now() + test_support::kPeerLimit));
  EXPECT_EQ(wait_for_change_to(platform::kServiceStopped).status.current_state, platform::kServiceStopped);
}

// The stopped service's process takes a while to exit after its last
// report, as a real one does when it lets go of what it held: a start in
// that moment is a start, not "already running". The start gives a process
// that goes at once the moment it needs; one that a busy machine holds
// back longer (held here until the new process runs) does not stop the
// start either.
TEST_F(ServiceManagerTest, StartsAgainWhileTheStoppedProcessIsOnItsWayOut) {
  ASSERT_TRUE(manager_.create_service(kService, config_));
  test_support::ProcessHold exit_held = hold("hold-exit");
  ASSERT_TRUE(exit_held.ok());
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "lingering 500 ms");
    config_.arguments = {"--service", held ? "--hold-exit=" + exit_held.path().string() : "--linger-ms=500"};
    ASSERT_TRUE(manager_.change_config(kService, config_));
    ASSERT_TRUE(manager_.start_service(kService));
    auto first = wait_for(platform::kServiceRunning);
    ASSERT_EQ(first.status.current_state, platform::kServiceRunning);
    auto process = stop_running(first);
    ASSERT_TRUE(process);
    if (held) {
      ASSERT_EQ(exit_held.wait_held(), first.process_id);
    }
    auto again = manager_.start_service(kService);
    ASSERT_TRUE(again) << again.error();
    auto second = wait_for_change_to(platform::kServiceRunning);
    EXPECT_EQ(second.status.current_state, platform::kServiceRunning);
    EXPECT_NE(second.process_id, first.process_id);
    EXPECT_EQ(platform::process_alive(*process), held);
    if (held) exit_held.release();
    // Neither process is left for the next case.
    auto second_process = stop_running(second);
    ASSERT_TRUE(second_process);
    EXPECT_TRUE(platform::wait_process_exit(*process, test_support::in_ms(test_support::kPeerLimit)));
    EXPECT_TRUE(platform::wait_process_exit(*second_process, test_support::in_ms(test_support::kPeerLimit)));
  }
}

}  // namespace
