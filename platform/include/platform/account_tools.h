#pragma once
// The machine's account tools (groupadd, useradd, groupdel, userdel,
// usermod and their kind) as root runs them: by absolute path, never
// through a caller's PATH, in a fixed environment, and waiting while
// another program holds the account files' lock.
//
// The tools give up at once when they find that lock taken (a lock file
// such as /etc/group.lock that names a live process, or /etc/.pwd.lock held
// past the tools' own 15 s), and package installs, other installations and
// test runs take it all the time. So a run that fails for the lock alone,
// by the tool's own word, is tried again until the lock goes or a limit
// runs out; any other failure is the caller's at once. The scripts'
// account-tools.sh keeps the same rule: the same limit, the same reading
// of the tool's word.
//
// Linux only: the machine-key group is made with these tools. A Windows
// build has no account files to wait for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_result.h"

namespace platform {

// How long a tool is tried again while the lock stays taken, and after how
// long of that a caller that shows progress says so.
inline constexpr std::chrono::milliseconds kAccountLockLimit{120000};
inline constexpr std::chrono::milliseconds kAccountLockNoteAfter{3000};
// How long one run of a tool may take. The tools take milliseconds; this is
// for one that hangs, and is generous so that a busy machine never cuts a
// working one short.
inline constexpr std::chrono::milliseconds kAccountToolRunLimit = kAccountLockLimit;

struct AccountLockWait {
  std::chrono::milliseconds limit = kAccountLockLimit;
  std::chrono::milliseconds note_after = kAccountLockNoteAfter;
  // Called once, when the tool has been kept waiting `note_after`, with the
  // first line of what it said last.
  std::function<void(std::string_view tool_said)> note;
  // How long each run may take, until its output is read to the end; apart
  // from `limit`, so that a caller that will not wait for the lock (a limit
  // of 0) still lets the tool do its work.
  std::chrono::milliseconds run_limit = kAccountToolRunLimit;
};

struct AccountToolRun {
  std::uint32_t exit_code = 0;  // a tool ended by signal N reads as 128 + N
  // What the tool wrote to its standard output and error, last run (up to
  // where it was cut short).
  std::string output;
  // The limit ran out while the tool still found the lock taken.
  bool lock_held = false;
  // The last run outlived `run_limit` and was killed (exit_code 128 +
  // SIGKILL): whether the tool did its work is unknown.
  bool timed_out = false;
};

// Whether a tool's run failed because another program holds the account
// files' lock: the shadow tools exit 1 or 10 saying "cannot lock …", and
// what goes through PAM says "lock busy". Texts of the C locale, which
// run_account_tool gives the tool.
bool account_lock_failure(std::uint32_t exit_code, std::string_view output);

// Runs `tool` (an absolute path) with `arguments`, standard input from
// /dev/null, in the root directory, with nothing but PATH of the system's
// directories and LC_ALL=C. While a run fails for the lock, runs it again
// as soon as the lock file it was refused goes away (and at least twice a
// second) until `wait.limit` has passed. The error is the start's (a missing tool:
// ERROR_FILE_NOT_FOUND; a relative path: ERROR_INVALID_PARAMETER).
//
// Each run is a session of its own and ends with everything it started:
// once the tool has exited, whatever it left behind in its process group is
// killed, after a short grace while that still holds the tool's output; a
// tool still running after `wait.run_limit` is killed with its group
// (timed_out). So the call returns soon after `wait.limit` and one
// `wait.run_limit` have passed, whatever the tool leaves running, and
// leaves no process of the tool's behind (short of one that made a session
// or group of its own).
Win32Result<AccountToolRun> run_account_tool(const std::filesystem::path &tool,
                                             const std::vector<std::string> &arguments,
                                             const AccountLockWait &wait = {});

}  // namespace platform
