#include "platform/program_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr unsigned kCloseRangeCloexec = 1U << 2;

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(int image, int report, const char *directory, char *const argv[],
                            char *const envp[]) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &default_action, nullptr);
  // Only the standard handles reach the program; the image goes at exec.
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  if (::chdir(directory) == 0) ::syscall(SYS_execveat, image, "", argv, envp, AT_EMPTY_PATH);
  const int error = errno;
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

Win32Result<std::uint32_t> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return win32_error(error_from_errno(errno));
  }
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

}  // namespace

Win32Result<std::uint32_t> run_program_image(const FileHandle &image, std::string_view program_name,
                                             const std::vector<std::string> &arguments,
                                             std::string_view working_directory) {
  std::string directory;
  if (!to_native_path(working_directory, &directory)) return win32_error(get_last_error());
  std::vector<std::string> args{std::string(program_name)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "VARKO_SYSTEM_ROOT=" + system_root()};
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return win32_error(error_from_errno(errno));
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return win32_error(error_from_errno(errno));
  if (pid == 0) run_child(image.native(), report_write.get(), directory.c_str(), argv.data(), envp.data());
  report_write.reset();

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  auto exit_code = wait_for_exit(pid);
  if (got == static_cast<ssize_t>(sizeof child_error)) return win32_error(error_from_errno(child_error));
  return exit_code;
}

}  // namespace platform
