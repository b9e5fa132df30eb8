#include "support/isolated_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/run_ledger.h"

namespace test_support {

namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t forward_to = 0;

void forward(int signal) {
  if (forward_to > 0) ::kill(forward_to, signal);
}

// Signals meant for the run (an interrupt, a terminal hang-up) go on to the
// test program, whose fixtures then clean up as they would have.
void forward_signals_to(pid_t pid) {
  forward_to = pid;
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kForwardedSignals) ::sigaction(signal, &action, nullptr);
}

pid_t wait_for(pid_t pid, int *status) {
  pid_t done;
  while ((done = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return done;
}

// Ends this process with SIGKILL once the process that started it is gone,
// also when that happened before this call (the pipe's other end, held only
// by the parent, has closed then).
void die_with_parent(int parent_alive) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd fd{parent_alive, POLLIN, 0};
  if (::poll(&fd, 1, 0) != 0) ::_exit(1);
}

[[noreturn]] void exec_program(const std::string &image, char **argv) {
  ::execv(image.c_str(), argv);
  std::fprintf(stderr, "cannot start %s: %s\n", image.c_str(), std::strerror(errno));
  ::_exit(127);
}

// One line "<pid> <wait status>" for an orphan the init reaped: a service
// that is gone then says whether it exited or which signal ended it.
void note_end(int ends_fd, pid_t pid, int status) {
  if (ends_fd < 0) return;
  char line[48];
  const int length = std::snprintf(line, sizeof line, "%d %d\n", static_cast<int>(pid), status);
  if (length > 0) (void)!::write(ends_fd, line, static_cast<std::size_t>(length));
}

// The first process of the namespace: starts the test program, reaps every
// process that the namespace's orphans leave (noting how each ended in
// `ends_fd`), passes signals on, and ends with the test program, which ends
// the namespace. Its status goes to the launcher through `status_fd`.
[[noreturn]] void namespace_init(const std::string &image, char **argv, int status_fd, int parent_alive,
                                 int ends_fd) {
  die_with_parent(parent_alive);
  // A proc of the namespace's own, in a mount namespace of its own: the
  // launcher and everyone else keep theirs.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "cannot mount /proc for the test's namespace: %s\n", std::strerror(errno));
    ::_exit(126);
  }
  const pid_t test = ::fork();
  if (test < 0) ::_exit(126);
  if (test == 0) exec_program(image, argv);
  forward_signals_to(test);
  int status = 0;
  for (;;) {
    int reaped = 0;
    const pid_t done = ::waitpid(-1, &reaped, 0);
    if (done == test) {
      status = reaped;
      break;
    }
    if (done > 0) note_end(ends_fd, done, reaped);
    if (done < 0 && errno != EINTR) {
      status = W_EXITCODE(126, 0);
      break;
    }
  }
  (void)!::write(status_fd, &status, sizeof status);
  ::_exit(0);
}

// The exit status of the launcher for the test program's `status`.
int pass_on(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(signal);
  }
  return 1;
}

}  // namespace

bool isolation_wanted(int argc, char **argv) {
  if (::geteuid() != 0 || std::getenv("VARKO_TEST_LEDGER") != nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return false;
  }
  return true;
}

int run_isolated(int /*argc*/, char **argv) {
  reclaim_dead_runs();
  RunLedger ledger;
  // The name is set even without a ledger: it also tells the program that
  // it already runs inside.
  ::setenv("VARKO_TEST_LEDGER", ledger.ok() ? ledger.path().c_str() : "", 1);
  std::error_code error;
  const std::string image = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "cannot tell which program this is: %s\n", error.message().c_str());
    return 1;
  }
  int status_pipe[2], alive[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) return 1;
  const std::string ends = ended_processes_path(ledger.path());
  const int ends_fd =
      ends.empty() ? -1 : ::open(ends.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

  // clone, not unshare: the launcher itself keeps its namespaces, so that
  // it can still start the account tools and see every process afterwards.
  bool isolated = true;
  pid_t child = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (child < 0) {
    std::fprintf(stderr, "no PID namespace for this test (%s): what it starts may outlive it\n",
                 std::strerror(errno));
    isolated = false;
    child = ::fork();
  }
  if (child < 0) return 1;
  if (child == 0) {
    ::close(alive[1]);
    ::close(status_pipe[0]);
    if (isolated) namespace_init(image, argv, status_pipe[1], alive[0], ends_fd);
    die_with_parent(alive[0]);
    exec_program(image, argv);
  }
  ::close(alive[0]);
  ::close(status_pipe[1]);
  if (ends_fd >= 0) ::close(ends_fd);
  forward_signals_to(child);
  int status = 0;
  if (wait_for(child, &status) != child) status = W_EXITCODE(1, 0);
  // The init's own status says only whether it could start the program.
  int inner = 0;
  if (isolated && ::read(status_pipe[0], &inner, sizeof inner) == sizeof inner) status = inner;
  ::close(status_pipe[0]);
  ::close(alive[1]);
  ledger.close_run();
  return pass_on(status);
}

}  // namespace test_support
