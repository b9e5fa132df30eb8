#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "errno_codes.h"
#include "proc_text.h"
#include "tool_run.h"

extern char **environ;

namespace platform {
namespace {

using detail::code_from_errno;
using detail::last_errno_error;

int pidfd_open_raw(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal_raw(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

std::filesystem::path proc_dir(pid_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

// A value read through /proc/<pid> is only trusted when the pidfd still
// names a live process afterwards: otherwise the pid may already belong to
// another one.
template <class T>
Win32Result<T> confirm_alive(const ProcessHandle &process, T value) {
  if (!process_alive(process)) return win32_error(ERROR_INVALID_HANDLE);
  return value;
}

Win32Result<std::string> read_proc_file(pid_t pid, const char *name) {
  std::ifstream in(proc_dir(pid) / name);
  if (!in) return win32_error(ERROR_FILE_NOT_FOUND);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Win32Result<ProcessHandle> open_process(pid_t pid) {
  if (pid <= 0) return win32_error(ERROR_INVALID_PARAMETER);
  int fd = pidfd_open_raw(pid);
  if (fd < 0) return last_errno_error();
  return ProcessHandle(pid, UniqueFd(fd));
}

bool process_alive(const ProcessHandle &process) {
  if (!process.valid()) return false;
  pollfd entry{process.pidfd(), POLLIN, 0};
  int ready = ::poll(&entry, 1, 0);
  return ready == 0;
}

bool wait_process_exit(const ProcessHandle &process, int timeout_ms) {
  if (!process.valid()) return true;
  pollfd entry{process.pidfd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

Win32Result<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_proc_file(pid, "stat");
  if (!stat) return win32_error(stat.error());
  auto ticks = detail::stat_start_time(*stat);
  if (!ticks) return win32_error(ERROR_INVALID_DATA);
  return *ticks;
}

Win32Result<std::uint64_t> process_start_time(const ProcessHandle &process) {
  auto ticks = process_start_time(process.pid());
  if (!ticks) return ticks;
  return confirm_alive(process, *ticks);
}

Win32Result<ProcessUids> process_uids(const ProcessHandle &process) {
  auto status = read_proc_file(process.pid(), "status");
  if (!status) return win32_error(status.error());
  auto ids = detail::status_ids(*status);
  if (!ids) return win32_error(ERROR_INVALID_DATA);
  return confirm_alive(process, ProcessUids{ids->real_uid, ids->effective_uid, ids->saved_uid});
}

Win32Result<std::filesystem::path> process_image_path(const ProcessHandle &process) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(proc_dir(process.pid()) / "exe", error);
  if (error) return win32_error(code_from_errno(error.value()));
  std::string text = target.string();
  static constexpr std::string_view kDeleted = " (deleted)";
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return confirm_alive(process, std::filesystem::path(text));
}

std::vector<ProcessEntry> enumerate_processes() {
  std::vector<ProcessEntry> entries;
  DIR *dir = ::opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent *item = ::readdir(dir)) {
    char *end = nullptr;
    long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto process = open_process(static_cast<pid_t>(pid));
    if (!process) continue;
    ProcessEntry entry{static_cast<pid_t>(pid), {}};
    if (auto image = process_image_path(*process)) entry.image = std::move(*image);
    if (process_alive(*process)) entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

Win32Result<void> signal_process(const ProcessHandle &process, int signal_number) {
  if (!process.valid()) return win32_error(ERROR_INVALID_HANDLE);
  if (pidfd_signal_raw(process.pidfd(), signal_number) != 0) return last_errno_error();
  return {};
}

Win32Result<void> terminate_process(const ProcessHandle &process) { return signal_process(process, SIGKILL); }

Win32Result<void> protect_current_process() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return last_errno_error();
  return {};
}

// ---------------------------------------------------------------------------
// Starting a program as another account.

namespace {

// What the child reports through the close-on-exec pipe when a step fails.
struct ChildFailure {
  int step;
  int error_number;
};

enum ChildStep : int {
  kStepSession = 1,
  kStepGroups,
  kStepGid,
  kStepUid,
  kStepRegainRoot,
  kStepDirectory,
  kStepStdio,
  kStepExec,
  kStepFork,
};

constexpr unsigned kCloseRangeCloexec = 1U << 2;

std::string env_entry(const char *name, const std::string &value) { return std::string(name) + "=" + value; }

std::vector<std::string> build_environment(const SpawnRequest &request) {
  const AccountSpec &account = request.account;
  std::vector<std::string> env{
      env_entry("HOME", account.home.string()),
      env_entry("USER", account.name),
      env_entry("LOGNAME", account.name),
      env_entry("SHELL", account.shell.string()),
      env_entry("PATH", "/usr/local/bin:/usr/bin:/bin"),
  };
  for (const auto &name : request.inherit) {
    if (const char *value = std::getenv(name.c_str())) env.push_back(env_entry(name.c_str(), value));
  }
  for (const auto &entry : request.extra) {
    auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string &existing) { return existing.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void child_fail(int report_fd, int step) {
  ChildFailure failure{step, errno};
  [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Waits for the child's report: the byte count read, 0 once the pipe closed
// on a successful exec, a whole ChildFailure when a step failed.
ssize_t read_child_failure(int report_fd, ChildFailure *failure) {
  ssize_t got;
  do {
    got = ::read(report_fd, failure, sizeof *failure);
  } while (got < 0 && errno == EINTR);
  return got;
}

// In a forked child: the program starts with no signal blocked or ignored,
// and nothing the caller holds open beyond the standard streams reaches it.
void reset_inherited_state() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(const SpawnRequest &request, int go_fd, int report_fd, int null_fd,
                            const std::vector<gid_t> &groups, char *const argv[], char *const envp[]) {
  char go = 0;
  ssize_t got;
  do {
    got = ::read(go_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(126);  // the parent gave up on this child
  ::close(go_fd);

  reset_inherited_state();
  if (request.new_session && ::setsid() < 0) child_fail(report_fd, kStepSession);
  if (::dup2(null_fd, STDIN_FILENO) < 0) child_fail(report_fd, kStepStdio);
  if (request.detach_output && (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0))
    child_fail(report_fd, kStepStdio);
  const AccountSpec &account = request.account;
  if (::setgroups(groups.size(), groups.data()) != 0) child_fail(report_fd, kStepGroups);
  if (::setresgid(account.gid, account.gid, account.gid) != 0) child_fail(report_fd, kStepGid);
  if (::setresuid(account.uid, account.uid, account.uid) != 0) child_fail(report_fd, kStepUid);
  if (account.uid != 0 && ::setuid(0) == 0) {
    errno = EPERM;
    child_fail(report_fd, kStepRegainRoot);
  }
  if (::chdir(request.working_directory.c_str()) != 0) child_fail(report_fd, kStepDirectory);
  ::execve(request.program.c_str(), argv, envp);
  child_fail(report_fd, kStepExec);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// Waits for child `pid` to end, its wait status into `status`: 0, or the
// errno of a failed wait.
int reap(pid_t pid, int *status = nullptr) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void restrict_file_creation_mask() { ::umask(077); }

Win32Result<ProcessHandle> spawn_as_user(const SpawnRequest &request) {
  if (request.program.empty() || !request.program.is_absolute()) return win32_error(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args{request.program.string()};
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env = build_environment(request);
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);
  std::vector<gid_t> groups = request.account.groups;

  Pipe go, report, pid_pipe;
  if (!go.open() || !report.open() || !pid_pipe.open()) return last_errno_error();
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return last_errno_error();

  // The program is started from a grandchild so that the account's process
  // is not left as this caller's child: the init process reaps it, as the
  // service host would on Windows.
  pid_t middle = ::fork();
  if (middle < 0) return last_errno_error();
  if (middle == 0) {
    ::close(go.write.get());
    ::close(report.read.get());
    ::close(pid_pipe.read.get());
    pid_t child = ::fork();
    if (child < 0) child_fail(report.write.get(), kStepFork);
    if (child == 0) {
      ::close(pid_pipe.write.get());
      run_child(request, go.read.get(), report.write.get(), null_fd.get(), groups, argv.data(), envp.data());
    }
    [[maybe_unused]] auto written = ::write(pid_pipe.write.get(), &child, sizeof child);
    ::_exit(0);
  }
  go.read.reset();
  report.write.reset();
  pid_pipe.write.reset();
  reap(middle);

  pid_t child = 0;
  if (::read(pid_pipe.read.get(), &child, sizeof child) != sizeof child || child <= 0) {
    ChildFailure failure{};
    if (::read(report.read.get(), &failure, sizeof failure) == sizeof failure) {
      return win32_error(code_from_errno(failure.error_number));
    }
    return win32_error(ERROR_INVALID_PARAMETER);
  }
  // The grandchild blocks on the go pipe until released, so its pid cannot
  // have been reused yet.
  auto process = open_process(child);
  if (!process) {
    return process;
  }
  if (request.before_exec) {
    if (auto ready = request.before_exec(*process); !ready) {
      (void)terminate_process(*process);
      return win32_error(ready.error());
    }
  }
  char go_byte = 1;
  if (::write(go.write.get(), &go_byte, 1) != 1) {
    (void)terminate_process(*process);
    return last_errno_error();
  }
  go.write.reset();

  ChildFailure failure{};
  const ssize_t got = read_child_failure(report.read.get(), &failure);
  if (got == 0) return process;  // the pipe closed on a successful exec
  if (got == sizeof failure) return win32_error(code_from_errno(failure.error_number));
  (void)terminate_process(*process);
  return win32_error(ERROR_INVALID_PARAMETER);
}

Win32Result<std::vector<std::string>> process_environment(const ProcessHandle &process,
                                                          const std::vector<std::string> &names) {
  if (!process.valid()) return win32_error(ERROR_INVALID_HANDLE);
  std::string path = "/proc/" + std::to_string(process.pid()) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return last_errno_error();
  std::string text;
  char buffer[4096];
  constexpr std::size_t kLimit = 1 << 16;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_errno_error();
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLimit) return win32_error(ERROR_INVALID_DATA);
  }
  std::vector<std::string> found = detail::environment_entries(text, names);
  return confirm_alive(process, std::move(found));
}

Win32Result<AccountSpec> account_for_uid(uid_t uid) {
  std::vector<char> buffer(1 << 14);
  struct passwd entry {};
  struct passwd *result = nullptr;
  int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
  if (err != 0) return win32_error(code_from_errno(err));
  if (result == nullptr) return win32_error(ERROR_NONE_MAPPED);
  AccountSpec account;
  account.uid = uid;
  account.gid = entry.pw_gid;
  account.name = entry.pw_name;
  account.home = entry.pw_dir;
  account.shell = (entry.pw_shell != nullptr && entry.pw_shell[0] == '/') ? entry.pw_shell : "/bin/sh";
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
      return win32_error(ERROR_INVALID_DATA);
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

Win32Result<std::uint32_t> run_and_wait(const std::filesystem::path &program,
                                        const std::vector<std::string> &arguments,
                                        const std::filesystem::path &working_directory,
                                        const std::vector<std::string> &environment) {
  if (program.empty() || !program.is_absolute()) return win32_error(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return detail::run_tool_and_wait(detail::ToolImage{program.string()}, std::move(args),
                                   working_directory.string(), environment);
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads what the tool wrote so far; false at the end of its output. What
// exceeds the limit is read and dropped, so the tool never blocks on a full
// pipe.
bool read_output(int fd, std::string *output) {
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  const std::size_t room = kToolOutputLimit - std::min(kToolOutputLimit, output->size());
  output->append(buffer, std::min(room, static_cast<std::size_t>(got)));
  return true;
}

// A limit too long for the clock (milliseconds::max() says "no limit" to
// many callers) would wrap the deadline into the past and kill the tool at
// once: it ends at the clock's end instead.
Clock::time_point deadline_after(milliseconds limit) {
  const auto now = Clock::now();
  if (limit >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + limit;
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::ceil<milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, INT_MAX));
}

// In the forked child: standard input from `input`, output and error into
// `output`. Both are first moved above the standard streams, so that for a
// caller that runs with one of those closed no dup2 replaces the other.
bool take_standard_streams(int input, int output) {
  input = ::fcntl(input, F_DUPFD_CLOEXEC, 3);
  output = ::fcntl(output, F_DUPFD_CLOEXEC, 3);
  return input >= 0 && output >= 0 && ::dup2(input, STDIN_FILENO) >= 0 &&
         ::dup2(output, STDOUT_FILENO) >= 0 && ::dup2(output, STDERR_FILENO) >= 0;
}

// How a started tool ended, as far as it was waited for.
struct ToolWait {
  int status = 0;
  int error = 0;  // the errno of a failed wait
  bool timed_out = false;
};

// Until the tool and whatever it left running close the output (when it is
// collected), then until the tool ends.
ToolWait wait_unbounded(pid_t child, int said, std::string *output) {
  if (output != nullptr) {
    while (read_output(said, output)) {
    }
  }
  ToolWait end;
  end.error = reap(child, &end.status);
  return end;
}

// Until the tool has exited and its output `said` (if any) is closed, with
// kToolLeftoverGrace after the exit for what it left to let go of it, or
// until `deadline`. Then kills the tool's process group: when the tool
// outlived its limit, all of it; otherwise what it left behind, as a tool
// run this way waits for all it needs itself. The tool is reaped only after
// the kill: until then its pid, the group's id, cannot go to another group.
ToolWait wait_bounded(pid_t child, UniqueFd said, std::string *output, Clock::time_point deadline) {
  ToolWait end;
  UniqueFd tool(pidfd_open_raw(child));
  if (!tool) end.error = errno;
  bool exited = false;
  auto until = deadline;
  while (end.error == 0 && (!exited || said)) {
    if (Clock::now() >= until) {
      end.timed_out = !exited;
      break;
    }
    pollfd watched[2] = {{said.get(), POLLIN, 0}, {exited ? -1 : tool.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, milliseconds_until(until));
    if (ready < 0 && errno != EINTR) end.error = errno;
    if (ready <= 0) continue;
    if (watched[0].revents != 0 && !read_output(said.get(), output)) said.reset();
    if (watched[1].revents != 0) {
      exited = true;
      until = std::min(deadline, Clock::now() + kToolLeftoverGrace);
    }
  }

  ::kill(-child, SIGKILL);
  // What was written before the kill, as far as the killed let go of it.
  const auto drain_until = Clock::now() + kToolLeftoverGrace;
  while (said && Clock::now() < drain_until) {
    pollfd readable{said.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, milliseconds_until(drain_until));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && !read_output(said.get(), output)) said.reset();
  }
  const int reaped = reap(child, &end.status);
  if (end.error == 0) end.error = reaped;
  return end;
}

// Both ways to run a tool; without `limit`, in the caller's session and
// waited for however long it takes.
Win32Result<ToolEnd> run_tool(const ToolImage &image, std::vector<std::string> arguments,
                              const std::string &directory, std::vector<std::string> environment,
                              std::optional<milliseconds> limit, std::string *output) {
  const auto deadline = limit ? deadline_after(*limit) : Clock::time_point::max();
  // Made before the fork: the child may not allocate.
  std::vector<char *> argv = pointers(arguments);
  std::vector<char *> envp = pointers(environment);
  Pipe report, said;
  if (!report.open()) return last_errno_error();
  UniqueFd nothing;
  if (output != nullptr) {
    nothing.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nothing || !said.open()) return last_errno_error();
  }
  pid_t child = ::fork();
  if (child < 0) return last_errno_error();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    reset_inherited_state();
    if (limit && ::setsid() < 0) child_fail(report.write.get(), kStepSession);
    if (output != nullptr && !take_standard_streams(nothing.get(), said.write.get()))
      child_fail(report.write.get(), kStepStdio);
    if (::chdir(directory.c_str()) != 0) child_fail(report.write.get(), kStepDirectory);
    if (image.path.empty())
      ::syscall(SYS_execveat, image.descriptor, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    else
      ::execve(image.path.c_str(), argv.data(), envp.data());
    child_fail(report.write.get(), kStepExec);
  }
  report.write.reset();
  said.write.reset();
  // Closed at the exec: from here on a bounded tool leads its own group.
  ChildFailure failure{};
  const ssize_t got = read_child_failure(report.read.get(), &failure);
  const bool started = got != sizeof failure;
  if (output != nullptr) output->clear();
  const ToolWait end = limit && started ? wait_bounded(child, std::move(said.read), output, deadline)
                                        : wait_unbounded(child, said.read.get(), output);
  // What stopped the start says more than a failed wait for the child it left.
  if (!started) return win32_error(code_from_errno(failure.error_number));
  if (end.error != 0) return win32_error(code_from_errno(end.error));
  ToolEnd result;
  if (WIFSIGNALED(end.status)) {
    result.exit_code = static_cast<std::uint32_t>(128 + WTERMSIG(end.status));
    // It may have ended by itself between the limit and the kill.
    result.timed_out = end.timed_out && WTERMSIG(end.status) == SIGKILL;
  } else {
    result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(end.status));
  }
  return result;
}

}  // namespace

Win32Result<std::uint32_t> run_tool_and_wait(const ToolImage &image, std::vector<std::string> arguments,
                                             const std::string &directory,
                                             std::vector<std::string> environment, std::string *output) {
  auto end = run_tool(image, std::move(arguments), directory, std::move(environment), std::nullopt, output);
  if (!end) return win32_error(end.error());
  return end->exit_code;
}

Win32Result<ToolEnd> run_tool_bounded(const ToolImage &image, std::vector<std::string> arguments,
                                      const std::string &directory, std::vector<std::string> environment,
                                      std::chrono::milliseconds limit, std::string *output) {
  return run_tool(image, std::move(arguments), directory, std::move(environment), limit, output);
}

}  // namespace detail

Win32Result<void> Impersonation::begin(const AccountSpec &account) {
  if (active_) return win32_error(ERROR_INVALID_PARAMETER);
  int count = ::getgroups(0, nullptr);
  if (count < 0) return last_errno_error();
  saved_groups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, saved_groups_.data()) < 0) return last_errno_error();
  saved_gid_ = ::getegid();
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) return last_errno_error();
  active_ = true;
  if (::setegid(account.gid) != 0 || ::seteuid(account.uid) != 0) {
    auto error = last_errno_error();
    revert();
    return error;
  }
  return {};
}

void Impersonation::revert() {
  if (!active_) return;
  if (::seteuid(0) != 0 || ::setegid(saved_gid_) != 0 ||
      ::setgroups(saved_groups_.size(), saved_groups_.data()) != 0)
    std::abort();
  active_ = false;
}

}  // namespace platform
