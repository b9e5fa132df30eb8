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
#include <cstdlib>
#include <cstring>
#include <fstream>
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

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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

// Until the tool and whatever it left running close the pipe; what exceeds
// the limit is read and dropped, so the tool never blocks on a full pipe.
void collect_output(int fd, std::string *output) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const std::size_t room = kToolOutputLimit - std::min(kToolOutputLimit, output->size());
    output->append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
}

}  // namespace

Win32Result<std::uint32_t> run_tool_and_wait(const ToolImage &image, std::vector<std::string> arguments,
                                             const std::string &directory,
                                             std::vector<std::string> environment, std::string *output) {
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
    if (output != nullptr &&
        (::dup2(nothing.get(), STDIN_FILENO) < 0 || ::dup2(said.write.get(), STDOUT_FILENO) < 0 ||
         ::dup2(said.write.get(), STDERR_FILENO) < 0))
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
  ChildFailure failure{};
  const ssize_t got = read_child_failure(report.read.get(), &failure);
  if (output != nullptr) {
    output->clear();
    collect_output(said.read.get(), output);
  }
  int status = 0;
  int wait_error = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }
  // What stopped the start says more than a failed wait for the child it left.
  if (got == sizeof failure) return win32_error(code_from_errno(failure.error_number));
  if (wait_error != 0) return win32_error(code_from_errno(wait_error));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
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
