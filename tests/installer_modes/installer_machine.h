#pragma once
// A throw-away machine for the installer modes: a private system root, a
// desktop user and an administrator, staging directories holding the built
// varko-broker and the desktop stand-in, and installer runs started for a
// caller of a chosen kind, each in its own login session. Needs root.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/run_program.h"
#include "support/system_root.h"
#include "support/test_users.h"

namespace installer_test {

// Who starts the installer, and in which login sessions the installer and
// its caller run (a process outside every login session is in session 0).
enum class CallerKind {
  kStandard,                // the desktop user; both in the user's login session
  kLinkedAdministrator,     // the administrator, elevated; both in its login session
  kSessionZero,             // both outside every login session
  kCallerInSessionZero,     // the installer in a login session, its caller outside
  kInstallerInSessionZero,  // the installer outside, its caller in a login session
  kOtherSession,            // the caller in a login session of its own
  kExited,                  // the caller is gone before the installer starts
};

struct InstallerRun {
  int exit_code = -1;
  std::string standard_error;
};

// What the desktop stand-in recorded about one start.
struct DesktopStart {
  pid_t pid = -1;
  std::string uid;
  std::string cwd;
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
};

class InstallerMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Native path of a path on drive C.
  std::string c(const std::string &relative) const { return root_.native("drives/C/" + relative); }
  std::string program_directory() const { return c("Program Files/Varko"); }
  std::string installation_directory() const { return c("Program Files/Varko/installation"); }

  // A copy of the desktop stand-in with the given product name and version.
  bool make_desktop(const std::string &native_path, const std::string &version = "2.1.0",
                    const std::string &product = "Varko") const;
  // C:\Staging\<name> with the three package files; `extra` is appended to
  // the service program so that two builds of one version differ. The
  // package makes its staging directory for administrators alone (`mode`).
  std::string stage(const std::string &name, const std::string &extra = "", mode_t mode = 0700) const;

  // Runs the staged varko-broker.exe with the arguments, "{pid}" standing for
  // the caller's process id.
  InstallerRun run(const std::string &staging, std::vector<std::string> args,
                   CallerKind caller = CallerKind::kStandard,
                   const std::vector<std::string> &tracer = {}) const;

  std::vector<DesktopStart> desktop_starts() const;
  // The desktop starts once `count` of them are recorded (each stand-in
  // renames its record into the records directory, which is watched), or
  // whatever is recorded when `limit` has passed.
  std::vector<DesktopStart> wait_for_desktop_starts(
      std::size_t count, std::chrono::milliseconds limit = test_support::kPeerLimit) const;
  // Runs an installer operation that starts a desktop (an update, a launch)
  // and returns once that desktop has recorded its start and ended: the
  // operation ends before the desktop it started does, and an operation
  // after it must not find that desktop still running.
  InstallerRun run_starting_desktop(const std::string &staging, const std::vector<std::string> &args,
                                    CallerKind caller = CallerKind::kStandard);
  // Keeps every desktop an operation starts this long after it has
  // recorded its start, as a crowded machine may.
  void keep_started_desktops(std::chrono::milliseconds stay) const;
  // Starts a stand-in copy as the account (the desktop user unless given)
  // that stays until it is killed, and returns once it has recorded its
  // start; its pid, or -1 when it did not start.
  pid_t start_desktop_at(const std::string &native_program);
  pid_t start_desktop_at(const std::string &native_program, const test_support::TestUser &account);
  // Whether a desktop of start_desktop_at still runs, and waiting for its end.
  bool desktop_running(pid_t pid) const;
  bool wait_for_desktop_exit(pid_t pid, std::chrono::milliseconds limit = test_support::kPeerLimit) const;

  // Registers the directory as the account's own installation in its own
  // hive (C:\Users\<name>\NTUSER.json), written by the account itself.
  void register_in_own_hive(const test_support::TestUser &account, const std::string &directory) const;

  std::string read_file(const std::string &native) const;
  // Every file below a native directory with its bytes (relative names).
  std::map<std::string, std::string> tree(const std::string &native) const;

  test_support::TemporarySystemRoot root_;
  // Made by SetUp unless a fixture lends accounts of its own first (a
  // sweep of many machines keeps one pair).
  std::shared_ptr<test_support::TestUser> user_;
  std::shared_ptr<test_support::TestUser> admin_;
  std::string records_;  // XDG_RUNTIME_DIR of the callers
  std::vector<pid_t> started_;
};

}  // namespace installer_test
