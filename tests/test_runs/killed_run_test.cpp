// A test program killed with SIGKILL, as ctest kills one at its time limit:
// nothing it started may outlive it (the service that the service manager
// detached, sshd, a proxy, Xvfb), and what it made on disk and in the
// account files goes with the next run of any test program, not before.
//
// The killed program is this one, running only the victim test below, which
// sets up a service, peers and an account, says so through a FIFO, and
// waits to be killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/account_tools.h"
#include "support/installed_broker.h"
#include "support/ipc_fixtures.h"
#include "support/proxies.h"
#include "support/run_ledger.h"
#include "support/run_program.h"
#include "support/sshd.h"
#include "support/test_users.h"
#include "support/xvfb.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr char kReportVariable[] = "VARKO_KILLED_RUN_REPORT";

// Runs only when the test below starts this program to be killed.
TEST(KilledRunVictim, HoldsAServicePeersAndAnAccountUntilKilled) {
  const char *report = std::getenv(kReportVariable);
  if (report == nullptr) GTEST_SKIP() << "started only by KilledRun";
  test_support::InstalledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  test_support::Sshd server;
  support::Tinyproxy proxy;
  test_support::Xvfb display;
  ASSERT_TRUE(display.ok());
  test_support::TestUser user;
  ASSERT_TRUE(user.ok());
  std::ofstream(report) << "root " << broker.root() << "\nuser " << user.name() << "\n" << std::flush;
  for (;;) ::pause();
}

struct Report {
  std::string root;
  std::string user;
};

// The victim's report, read from the FIFO once it is written; nothing when
// it has not come within `limit`.
std::optional<Report> read_report(int fifo, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find("\nuser ") == std::string::npos || !text.ends_with("\n")) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{fifo, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::read(fifo, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      // The writer has not opened it yet, or has closed it: look again soon.
      ::poll(nullptr, 0, 20);
    }
  }
  Report report;
  std::istringstream lines(text);
  for (std::string key, value; lines >> key >> value;) (key == "root" ? report.root : report.user) = value;
  return report;
}

// The victim: this program with only the victim test, a launcher of its own
// (not inside this run: no ledger named), output kept in `log`.
class Victim {
 public:
  Victim(const std::string &report, const std::string &log) {
    std::string variable = kReportVariable;
    variable += '=';
    variable += report;
    pid_ = start({"--gtest_filter=KilledRunVictim.*"}, {variable}, log);
  }
  ~Victim() { kill(); }

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Starts this program with `args` as a run of its own: this process's
  // environment without its ledger, plus `extra`.
  static pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &extra,
                     const std::string &log) {
    std::vector<std::string> env = extra;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("VARKO_TEST_LEDGER=")) env.emplace_back(*entry);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv_text{self};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  pid_t pid_ = -1;
};

std::string namespace_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Every process in the PID namespace `ns` ("pid:[N]").
std::vector<pid_t> processes_in(const std::string &ns) {
  std::vector<pid_t> found;
  for (pid_t pid : all_processes())
    if (namespace_of(pid) == ns) found.push_back(pid);
  return found;
}

std::string image_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Waits until every process behind the pidfds has ended, at most `limit`.
bool all_ended(const std::vector<int> &pidfds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int fd : pidfds) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{fd, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) return false;
  }
  return true;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool user_exists(const std::string &name) { return ::getpwnam(name.c_str()) != nullptr; }

// Another run of a test program, which reclaims what dead runs left as it
// starts; it runs no test.
void run_next_program(const std::string &log) {
  const pid_t pid = Victim::start({"--gtest_filter=NoSuchTest.None"}, {}, log);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = test_support::wait_for_child(pid);
  ASSERT_TRUE(status) << "still running at the limit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

class KilledRun : public ::testing::Test {
 protected:
  // Generous: the victim installs a service and starts its peers on what
  // may be a busy machine.
  static constexpr auto kSetUpLimit = 180s;
  static constexpr auto kEndLimit = 60s;
  // userdel, like every account tool, waits for the account files' lock
  // that other runs' tools take, up to the product's limit.
  static constexpr auto kAccountEndLimit = kEndLimit + platform::kAccountLockLimit;

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    fifo_ = dir_.file("report");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Read end first, without blocking, so that the victim's open succeeds.
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }

  support::TempDir dir_;
  std::string fifo_;
  int reader_ = -1;
};

TEST_F(KilledRun, NothingItStartedOutlivesItAndTheNextRunReclaimsWhatItMade) {
  Victim victim(fifo_, dir_.file("victim.log"));
  ASSERT_GT(victim.pid(), 0);
  auto report = read_report(reader_, kSetUpLimit);
  ASSERT_TRUE(report) << "the victim never got ready:\n"
                      << test_support::read_text_file(dir_.file("victim.log"));
  ASSERT_TRUE(exists(report->root));
  ASSERT_TRUE(user_exists(report->user));

  // The victim's namespace: its launcher's one child is the namespace's init.
  pid_t init = 0;
  for (pid_t pid : all_processes())
    if (parent_of(pid) == victim.pid()) init = pid;
  ASSERT_GT(init, 0);
  const std::string ns = namespace_of(init);
  ASSERT_NE(ns, namespace_of(::getpid())) << "the victim runs in no namespace of its own";
  std::vector<int> pidfds;
  bool service_seen = false;
  std::set<std::string> programs;
  for (pid_t pid : processes_in(ns)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) pidfds.push_back(fd);
    const std::string image = image_of(pid);
    programs.insert(std::filesystem::path(image).filename().string());
    // The service runs from inside the root, detached: a new session whose
    // parent is the namespace's init, not the test program.
    if (image.starts_with(report->root + "/")) service_seen = service_seen || parent_of(pid) == init;
  }
  EXPECT_TRUE(service_seen) << "no detached service in the victim's namespace";
  for (const char *program : {"sshd", "tinyproxy", "Xvfb"}) EXPECT_TRUE(programs.count(program)) << program;

  // A run that is alive keeps everything, whoever starts meanwhile.
  run_next_program(dir_.file("next.log"));
  EXPECT_TRUE(exists(report->root)) << "a living run's root was taken";
  EXPECT_TRUE(user_exists(report->user)) << "a living run's account was taken";

  // SIGKILL, as ctest sends it at the limit: no fixture gets to clean up.
  victim.kill();
  EXPECT_TRUE(all_ended(pidfds, kEndLimit)) << "processes of the killed run remain";
  for (int fd : pidfds) ::close(fd);
  // Not even one left to be reaped: the namespace is gone.
  EXPECT_TRUE(test_support::eventually([&] { return processes_in(ns).empty(); }, kEndLimit));

  // Under a parallel suite another program may be the one that sweeps, and
  // the next run passes over a ledger that sweep holds: wait for it to end.
  run_next_program(dir_.file("next.log"));
  EXPECT_TRUE(test_support::eventually([&] { return !exists(report->root); }, kEndLimit))
      << "the killed run's root is still there";
  EXPECT_TRUE(test_support::eventually([&] { return !user_exists(report->user); }, kAccountEndLimit))
      << "the killed run's account is still there";
}

}  // namespace
