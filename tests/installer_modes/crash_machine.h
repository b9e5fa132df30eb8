#pragma once
// An installer machine for the fault sweeps: deploys under strace, faults at
// the n-th call of one kind (a SIGKILL, an injected error, or a stop while
// the test changes the machine), and what a sweep compares afterwards:
// the installed files, the registration and the database, whether the
// service answers over its pipe, and what the installer left behind that
// nothing needs any more.
//
// A sweep gives every fault point a machine of its own, so that one point
// never starts from what another left; Standalone makes one outside the
// test runner's own fixture.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer_machine.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/process_hold.h"
#include "support/proxies.h"

namespace installer_test {

// Files, registry and database by name; see CrashMachine::snapshot.
using Snapshot = std::map<std::string, std::string>;

// A fault at the n-th call (counted from 1) of one system call; the file
// it was made on in the counted run, when known.
struct FaultPoint {
  std::string call;
  int n = 0;
  std::string path;
};

// One call of a traced deploy: its name, its number among the calls of that
// name, the file its first descriptor names (empty when it has none) and
// the whole line strace wrote.
struct TracedCall {
  std::string call;
  int n = 0;
  std::string path;
  std::string line;
};

class CrashMachine : public InstallerMachine {
 public:
  // Every machine of a test program borrows the same two accounts.
  CrashMachine();

  using InstallerMachine::c;
  using InstallerMachine::installation_directory;
  using InstallerMachine::program_directory;
  using InstallerMachine::read_file;
  using InstallerMachine::run;
  using InstallerMachine::tree;
  const std::string &root_path() const { return root_.path(); }

  // The deploy of a sweep: C:\Apps\Varko in install mode.
  static const std::vector<std::string> &deploy_args();

  // stage() with the service program's debug sections stripped: the same
  // program, a twentieth of the bytes that every deploy copies, reads into
  // memory and flushes several times over. The images are made once per
  // test program.
  std::string stage_program(const std::string &name, const std::string &extra = "");

  // The program files and the record by their SHA-256 digests, the
  // registry file and the registration as the installer reads it, and the
  // database's content.
  Snapshot snapshot() const;
  // The keys of the two snapshots that differ.
  static std::string differences(const Snapshot &state, const Snapshot &old);
  // Whether the staged build `staging_name` is installed completely.
  bool is_installed(const Snapshot &state, const std::string &staging_name) const;

  // Whether the service answers a status request over its pipe (ready,
  // protocol version 2), with the reason when it does not.
  ::testing::AssertionResult service_answers() const;
  // The service manager's view of the service (its state, exit code and
  // process, the launch record and the service's last report) and every
  // process that runs the installed service program, for a failure message.
  std::string service_manager_view() const;
  // Which start of the service runs: the manager's launch record while it
  // reports the service other than stopped, else empty.
  std::string running_start() const;
  // Whether no service is registered or none runs.
  bool service_stopped() const;
  // Whether, within `limit`, no service is registered and no process of
  // the service is left (see service_processes).
  bool service_gone(std::chrono::milliseconds limit = test_support::kPeerLimit) const;
  // Kills the running service's process, as a crash would, and waits for
  // its end; false when none ran or it did not end.
  bool kill_service() const;
  // Waits until no process runs the installed service program as root: a
  // service tool that a killed installer left to run on by itself. False
  // when one still runs after `limit`.
  bool wait_for_service_tools(std::chrono::milliseconds limit = test_support::kPeerLimit) const;

  // What installer runs leave only while they run: rollback copies, journal
  // and pending files, lock markers, temporary program files, copies of the
  // database, a pending copy of the machine hive.
  std::vector<std::string> leftovers() const;

  // A deploy traced for `calls`, and every call it made in order.
  std::vector<TracedCall> traced_deploy(const std::string &staging, const std::string &calls,
                                        InstallerRun *outcome);
  // The same for any installer mode.
  std::vector<TracedCall> traced_run(const std::string &staging, const std::vector<std::string> &args,
                                     const std::string &calls, InstallerRun *outcome);
  // The deploy with the fault: killed at the point, or the call failing
  // with `error` (an errno name such as ENOSPC).
  InstallerRun deploy_with_fault(const std::string &staging, const FaultPoint &point,
                                 const std::string &error = "");
  // The same for any installer mode.
  InstallerRun run_with_fault(const std::string &staging, const std::vector<std::string> &args,
                              const FaultPoint &point, const std::string &error = "");
  // The deploy stopped (SIGSTOP) on entering the call of the point, while
  // `meanwhile` changes the machine, then let go on to its end.
  InstallerRun deploy_held_at(const std::string &staging, const FaultPoint &point,
                              const std::function<void()> &meanwhile);
  // The deploy traced with the strace options `stops`, which stop it
  // (signal=STOP) wherever they inject; at each stop `at_each_stop` runs
  // before the deploy is let go on.
  InstallerRun deploy_stopped_at_each(const std::string &staging, const std::vector<std::string> &stops,
                                      const std::function<void()> &at_each_stop);
  // The processes that run the staged program of `staging` (the installer
  // runs of this machine), those that have ended left out.
  std::vector<pid_t> installer_processes(const std::string &staging) const;
  // Whether an installer run of `staging` waits on the status of the service
  // process `service` with a pause longer than `above` and at most `up_to`:
  // a thread polls the status watch of the service commands' waits, an
  // inotify descriptor on this root's service record and a pidfd of that
  // very process. The length of the pause tells the waits apart (see
  // kCommandPause, kStopToEndPause), the process which service they are for.
  bool installer_waits_on(const std::string &staging, pid_t service, std::chrono::milliseconds above,
                          std::chrono::milliseconds up_to) const;

 private:
  // The installer program of a staging directory, natively.
  std::string staged_program(const std::string &staging) const;
  std::string database_content(const std::string &database) const;
  // Every live process of this root's service: one that runs the installed
  // service program, also after it was replaced or removed, and one of a
  // service account that the manager started for this root, whatever its
  // program file is called by now (a rollback may have moved it away).
  std::vector<platform::ProcessHandle> service_processes() const;
  // Relative name -> digest of every file below a native directory.
  std::map<std::string, std::string> digests(const std::string &native) const;
};

// The pauses of the installer's waits on the service, which tell those
// waits apart: the service commands (a stop, a start) look every tenth of a
// second, the wait for a stop that was asked for earlier to end, before the
// service starts again, every fifth.
inline constexpr std::chrono::milliseconds kCommandPause{100};
inline constexpr std::chrono::milliseconds kStopToEndPause{200};

// The running service of a root, traced so that it is stopped (SIGSTOP)
// where it opens the file of its last report (stopped), as a busy machine
// can hold back a stopping service: an installer that asks it to stop gives
// up waiting, and the service stays on its way out, reporting that it runs,
// until the test lets it go. The tracer goes with the object, which lets
// the service go if the test has not.
class HeldStopReport {
 public:
  explicit HeldStopReport(const std::string &root);
  ~HeldStopReport();
  HeldStopReport(const HeldStopReport &) = delete;
  HeldStopReport &operator=(const HeldStopReport &) = delete;

  // Whether the tracer is on every thread of the service.
  bool ok() const { return traced_; }
  pid_t pid() const { return service_ ? service_->pid() : 0; }
  // Whether the service is held at its last report now: it got there, was
  // stopped, and has not been let go.
  bool held() const;
  // Lets the held service go on; true when it was held.
  bool release();
  // Whether release() let it go from where it was held.
  bool released() const { return released_; }
  // Whether the held service has ended within `limit`.
  bool wait_for_end(std::chrono::milliseconds limit) const;

 private:
  std::string trace_;
  std::optional<platform::ProcessHandle> service_;
  std::optional<support::Daemon> tracer_;
  bool traced_ = false;
  std::atomic<bool> released_ = false;
};

// Lets a held stop go, by `release` (true when it let one go), once an
// installer run of `staging` waits for the stop of the service process
// `service` to end before it starts the service again (installer_waits_on
// with a pause above kCommandPause, up to kStopToEndPause); a watcher
// thread until then, or until the object goes, which lets nothing go.
class ReleaseWhenStopWaitedFor {
 public:
  ReleaseWhenStopWaitedFor(const CrashMachine &machine, std::string staging, pid_t service,
                           std::function<bool()> release);
  ~ReleaseWhenStopWaitedFor();
  ReleaseWhenStopWaitedFor(const ReleaseWhenStopWaitedFor &) = delete;
  ReleaseWhenStopWaitedFor &operator=(const ReleaseWhenStopWaitedFor &) = delete;

  // Whether that wait came and the stop was let go.
  bool released() const { return released_; }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<bool> released_ = false;
  std::thread watcher_;
};

// The thread of the running service that carries out its controls, held
// (ptrace-stopped) while the rest of the service runs on: a stop sent to it
// stays to come while the service answers every request, as when a busy
// machine runs a service's other threads first. Let go on release() or when
// the object goes.
class HeldStopControl {
 public:
  explicit HeldStopControl(pid_t service);
  ~HeldStopControl() { release(); }
  HeldStopControl(const HeldStopControl &) = delete;
  HeldStopControl &operator=(const HeldStopControl &) = delete;

  // Whether the thread is held now.
  bool held() const { return held_; }
  void release();

 private:
  void hold(pid_t thread);

  std::atomic<bool> held_ = false;
  platform::UniqueFd let_go_;
  std::thread holder_;
};

using test_support::blocked_calls;
using test_support::BlockedCall;
using test_support::kPollCall;
using test_support::kPollForever;

// A machine set up when made and torn down when it goes, for one point.
template <class Machine>
class Standalone final : public Machine {
 public:
  Standalone() { this->SetUp(); }
  ~Standalone() override { this->TearDown(); }
  void TestBody() override {}
};

// One of the tests among which a sweep spreads its points.
struct SweepShard {
  int index;
  int count;
};
std::vector<SweepShard> sweep_shards(int count);
std::string sweep_shard_name(const ::testing::TestParamInfo<SweepShard> &info);
void PrintTo(const SweepShard &shard, std::ostream *out);

// Where a deploy that failed ends: at its own end, or cut short and found
// by the recovery mode.
struct DeployEnd {
  const char *name;
  bool cut_short;
};
std::vector<DeployEnd> deploy_ends();
std::string deploy_end_name(const ::testing::TestParamInfo<DeployEnd> &info);
void PrintTo(const DeployEnd &end, std::ostream *out);

// The points of a sweep that one shard of `shards` takes: every shards-th,
// starting at `shard`, so that each shard gets points from the whole run.
template <class T>
std::vector<T> share_of(const std::vector<T> &points, SweepShard shard) {
  std::vector<T> mine;
  for (std::size_t i = static_cast<std::size_t>(shard.index); i < points.size();
       i += static_cast<std::size_t>(shard.count))
    mine.push_back(points[i]);
  return mine;
}

}  // namespace installer_test
