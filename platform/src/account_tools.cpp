#include "platform/account_tools.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/errors.h"
#include "tool_run.h"
#include "unique_fd.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where the account files and their lock files are.
constexpr char kAccountFiles[] = "/etc";
// A lock file's removal is the event waited for; this bounds the wait for
// one that was missed (gone while the tool still looked at it) or never
// comes (a lock no file stands for, inotify unavailable).
constexpr milliseconds kRecheck{500};

// Watches the account files' directory for lock files that go away.
class LockRelease {
 public:
  LockRelease() : events_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (events_.valid() && ::inotify_add_watch(events_.get(), kAccountFiles, IN_DELETE | IN_MOVED_FROM) < 0)
      events_.reset();
  }

  // Forgets what happened before a run: the run saw what it left.
  void forget() {
    if (!events_.valid()) return;
    while (read_events() > 0) {
    }
  }

  // Until the lock file `lock` (any, when empty) goes away, or `limit`.
  void wait(std::string_view lock, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      // Without a watch, poll() only sleeps out the limit.
      pollfd readable{events_.get(), POLLIN, 0};
      const int ready = ::poll(&readable, events_.valid() ? 1 : 0, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || lock_file_gone(lock)) return;
    }
  }

 private:
  alignas(inotify_event) std::array<char, 4096> buffer_{};
  detail::UniqueFd events_;

  ssize_t read_events() {
    ssize_t got;
    do {
      got = ::read(events_.get(), buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    return got;
  }

  bool lock_file_gone(std::string_view lock) {
    bool gone = false;
    for (ssize_t got; (got = read_events()) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer_.data() + at);
        const std::string_view name(event->len > 0 ? event->name : "");
        if (lock.empty() ? name.ends_with(".lock") : name == lock) gone = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return gone;
  }
};

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The lock file of the database the tool was refused ("cannot lock
// /etc/group; try again later." names group.lock). A lock the tool took
// itself and let go when it was refused the next one (useradd holds the
// passwd file when the group file is refused) is no sign of it. Empty when
// the tool names none.
std::string refused_lock(std::string_view said) {
  constexpr std::string_view kCannotLock = "cannot lock ";
  const auto at = said.find(kCannotLock);
  if (at == std::string_view::npos) return {};
  std::string_view file = said.substr(at + kCannotLock.size());
  file = file.substr(0, file.find_first_of(";\n"));
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos || file.substr(0, slash) != kAccountFiles) return {};
  return std::string(file.substr(slash + 1)) + ".lock";
}

}  // namespace

bool account_lock_failure(std::uint32_t exit_code, std::string_view output) {
  if (exit_code != 1 && exit_code != 10) return false;
  return output.find("cannot lock") != std::string_view::npos ||
         output.find("lock busy") != std::string_view::npos;
}

Win32Result<AccountToolRun> run_account_tool(const std::filesystem::path &tool,
                                             const std::vector<std::string> &arguments,
                                             const AccountLockWait &wait) {
  if (tool.empty() || !tool.is_absolute()) return win32_error(ERROR_INVALID_PARAMETER);
  std::vector<std::string> argv{tool.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The C locale keeps the texts account_lock_failure looks for.
  const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  const auto start = Clock::now();
  LockRelease release;
  bool noted = false;
  AccountToolRun run;
  for (;;) {
    release.forget();
    auto ended = detail::run_tool_bounded(detail::ToolImage{tool.string()}, argv, "/", environment,
                                          wait.run_limit, &run.output);
    if (!ended) return win32_error(ended.error());
    run.exit_code = ended->exit_code;
    run.timed_out = ended->timed_out;
    if (run.timed_out || !account_lock_failure(run.exit_code, run.output)) return run;
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (waited >= wait.limit) {
      run.lock_held = true;
      return run;
    }
    if (!noted && waited >= wait.note_after) {
      noted = true;
      if (wait.note) wait.note(first_line(run.output));
    }
    release.wait(refused_lock(run.output), std::min(kRecheck, wait.limit - waited));
  }
}

}  // namespace platform
