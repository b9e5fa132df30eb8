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

struct AccountLockWait {
  std::chrono::milliseconds limit = kAccountLockLimit;
  std::chrono::milliseconds note_after = kAccountLockNoteAfter;
  // Called once, when the tool has been kept waiting `note_after`, with the
  // first line of what it said last.
  std::function<void(std::string_view tool_said)> note;
};

struct AccountToolRun {
  std::uint32_t exit_code = 0;  // a tool ended by signal N reads as 128 + N
  // What the tool wrote to its standard output and error, last run.
  std::string output;
  // The limit ran out while the tool still found the lock taken.
  bool lock_held = false;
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
Win32Result<AccountToolRun> run_account_tool(const std::filesystem::path &tool,
                                             const std::vector<std::string> &arguments,
                                             const AccountLockWait &wait = {});

}  // namespace platform
