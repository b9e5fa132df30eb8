#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/run_ledger.h"

namespace test_support {

namespace {

void drain(int fd, std::string &into, bool &open) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds limit) {
  // Only a child of ours is waited for: only it can be killed here without
  // hitting a process that took over a number already reaped.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a descriptor (out of them) the wait below is the only one left.
  bool ended = exited < 0;
  if (!ended) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looked at once even with no time left: a child that has already ended
    // is reaped, not killed.
    int ready = 0;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{exited, POLLIN, 0};
      ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ended = ready > 0;
  }
  if (exited >= 0) ::close(exited);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (!ended || reaped != pid) return std::nullopt;
  return status;
}

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &environment,
                       std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto &[k, v] : environment) env_text.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + path);
  ProgramRun run;
  // The program's end decides, not the end of its output: a process it
  // started (a service, say) may hold the same pipes long after.
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool out_open = true, err_open = true, running = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running || out_open || err_open) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Once it has ended, what is already in the pipes is all there is.
    int wait_ms = running ? static_cast<int>(left.count()) : 0;
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {running ? exited : -1, POLLIN, 0}};
    int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) drain(out[0], run.standard_output, out_open);
    if (fds[1].revents) drain(err[0], run.standard_error, err_open);
    if (fds[2].revents) running = false;
    if (!running && ready == 0) break;
  }
  if (exited >= 0) ::close(exited);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

namespace {

// VARKO_BUILD_DIR, else the tree this test program was built in
// (<build>/tests/<program>).
std::string build_directory() {
  if (const char *dir = std::getenv("VARKO_BUILD_DIR")) return dir;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace

std::string source_directory() {
  if (const char *dir = std::getenv("VARKO_SOURCE_DIR")) return dir;
  std::ifstream cache(build_directory() + "/CMakeCache.txt");
  const std::string key = "varko_broker_SOURCE_DIR:STATIC=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return ".";
}

std::string broker_binary() { return build_directory() + "/varko-broker"; }

std::string tool_binary(const std::string &name) { return build_directory() + "/tools/" + name; }

namespace {

// The directory of reachable copies, removed by the process that made it
// (children that leave through exit() run this destructor too).
class ReachableCopies {
 public:
  ~ReachableCopies() {
    if (dir_.empty() || ::getpid() != maker_) return;
    remove_noted_directory(dir_);
  }

  std::string copy_of(const std::string &name) {
    std::lock_guard lock(mutex_);
    if (dir_.empty() && !make_dir()) return tool_binary(name);
    const auto target = std::filesystem::path(dir_) / name;
    std::error_code error;
    if (!std::filesystem::exists(target, error)) {
      std::filesystem::copy_file(tool_binary(name), target, error);
      if (error) return tool_binary(name);
      std::filesystem::permissions(target, std::filesystem::perms(0755), error);
    }
    return target.string();
  }

 private:
  bool make_dir() {
    if (::geteuid() != 0) return false;
    std::string made = make_noted_directory("/run/varko-test-XXXXXX");
    if (made.empty()) return false;
    if (::chmod(made.c_str(), 0755) != 0) {
      remove_noted_directory(made);
      return false;
    }
    dir_ = made;
    maker_ = ::getpid();
    return true;
  }

  std::mutex mutex_;
  std::string dir_;
  pid_t maker_ = 0;
};

}  // namespace

std::string reachable_tool(const std::string &name) {
  static ReachableCopies copies;
  return copies.copy_of(name);
}

}  // namespace test_support
