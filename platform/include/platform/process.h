#pragma once
// Processes: enumeration, identity, termination and starting a program as
// another account. A process is held through a pidfd, so a pid that the
// kernel reuses is never mistaken for the process that was opened.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/win32_result.h"

namespace platform {

// An open process (OpenProcess). Owns its pidfd.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool valid() const { return pidfd_.valid(); }

 private:
  pid_t pid_ = 0;
  UniqueFd pidfd_;
};

Win32Result<ProcessHandle> open_process(pid_t pid);

// True while the process has not exited (a zombie counts as exited).
bool process_alive(const ProcessHandle &process);

// The kernel's start time of the process in clock ticks since boot; with the
// pid it names one process for the lifetime of the machine.
Win32Result<std::uint64_t> process_start_time(const ProcessHandle &process);
Win32Result<std::uint64_t> process_start_time(pid_t pid);

// Real, effective and saved user ids as the kernel reports them.
struct ProcessUids {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
};
Win32Result<ProcessUids> process_uids(const ProcessHandle &process);

// The full path of the program the process runs; a program file removed or
// replaced since loses the " (deleted)" mark. Needs the right to inspect the
// process (root, or the same user while it is dumpable).
Win32Result<std::filesystem::path> process_image_path(const ProcessHandle &process);

struct ProcessEntry {
  pid_t pid = 0;
  std::filesystem::path image;  // empty when it cannot be read
};

// Every process that can be opened, with its image when readable.
std::vector<ProcessEntry> enumerate_processes();

// TerminateProcess: SIGKILL through the pidfd.
Win32Result<void> terminate_process(const ProcessHandle &process);

// Sends a signal through the pidfd (service controls).
Win32Result<void> signal_process(const ProcessHandle &process, int signal_number);

// Waits up to timeout_ms for the process to exit; true when it has.
bool wait_process_exit(const ProcessHandle &process, int timeout_ms);

// SetKernelObjectSecurity on the current process with a descriptor that
// leaves out the process's own user: other processes of the same account can
// no longer attach to it, read its memory or have it dump core.
Win32Result<void> protect_current_process();

// The account a program is started as. No password database is consulted:
// service accounts have no entry there.
struct AccountSpec {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;           // USER and LOGNAME
  std::filesystem::path home = "/";
  std::filesystem::path shell = "/bin/sh";
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after argv[0], which is the program path
  AccountSpec account;
  std::filesystem::path working_directory = "/";
  // Variables kept from the caller's environment when set there, after
  // those built from the account (HOME, USER, LOGNAME, SHELL, PATH).
  std::vector<std::string> inherit;
  // Variables set explicitly, overriding the above ("NAME=value").
  std::vector<std::string> extra;
  bool new_session = true;
  // Standard output and error go to /dev/null as well as standard input:
  // a service has no console, and a caller that reads the starter's output
  // must not wait for as long as the service runs.
  bool detach_output = false;
  // Called in the parent after the child exists and before it may exec;
  // a failure stops the child and is returned from spawn_as_user.
  std::function<Win32Result<void>(const ProcessHandle &child)> before_exec;
};

// Makes every file and directory this process creates private unless the
// layer sets its mode explicitly (umask 077): whatever mode a library
// chooses, nothing becomes readable by other accounts by accident.
void restrict_file_creation_mask();

// Starts the program as the account: new session, supplementary groups,
// gid, then all three uids, a check that root cannot be regained, working
// directory, clean environment, exec. Only root can start a program as
// another account. Fails with the code of the step that failed in the child
// (an exec failure included), reported through a close-on-exec pipe.
Win32Result<ProcessHandle> spawn_as_user(const SpawnRequest &request);

// The variables of `names` that the process's environment sets ("NAME=value"),
// read through /proc and trusted only while the handle's process still runs
// afterwards. A variable given twice keeps its first value.
Win32Result<std::vector<std::string>> process_environment(const ProcessHandle &process,
                                                          const std::vector<std::string> &names);

// The account of a uid from the password database: name, home, shell,
// primary group and every group the account belongs to.
Win32Result<AccountSpec> account_for_uid(uid_t uid);

// Runs a program as this process's own account with exactly `environment`,
// the standard streams inherited (no other descriptor, no signal blocked or
// ignored), and waits for it to end. Its exit code; a program ended by
// signal N reads as 128 + N.
Win32Result<std::uint32_t> run_and_wait(const std::filesystem::path &program,
                                        const std::vector<std::string> &arguments,
                                        const std::filesystem::path &working_directory,
                                        const std::vector<std::string> &environment);

// Impersonation by effective ids (ImpersonateLoggedOnUser): takes on the
// account's effective uid, gid and groups until revert() or destruction.
// Effective ids belong to the whole process, so the process must stay
// single-threaded while one is held.
class Impersonation {
 public:
  Impersonation() = default;
  Impersonation(const Impersonation &) = delete;
  Impersonation &operator=(const Impersonation &) = delete;
  ~Impersonation() { revert(); }
  Win32Result<void> begin(const AccountSpec &account);
  // RevertToSelf: back to root's ids. Aborts the process when that fails,
  // since it would go on with someone else's rights.
  void revert();

 private:
  bool active_ = false;
  std::vector<gid_t> saved_groups_;
  gid_t saved_gid_ = 0;
};

}  // namespace platform
