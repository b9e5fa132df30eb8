/*
 * Creates and deletes throw-away accounts through the system's account tools, and runs test code
 * in a forked child under a chosen identity. Names of users and groups go into the run ledger
 * before the account exists and are struck off only after a deletion that succeeded, so an
 * interrupted test still leaves a record to clean up from. A child's result travels through a pipe
 * to the parent, which applies one deadline to both reading the text and waiting for the exit.
 */
#include "test_users.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/account_tools.h"
#include "support/limits.h"
#include "support/run_ledger.h"
#include "support/run_program.h"

namespace test_support {
namespace {

std::string random_suffix() {
  unsigned char bytes[4] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return "0000";
  // Four bytes give eight hex digits, and the ninth place holds the terminating null: 0a ff 00 1b
  // becomes "0aff001b".
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// A write to a pipe may take only part of the data, so it goes on from where the last one stopped.
bool write_all(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns an empty text on success, which is what lets the caller go on to the test body; anything
// else is the error to report. The login uid is written while the child still has the rights it
// was forked with.
std::string take_identity(const ChildIdentity &identity) {
  if (identity.login_uid) {
    int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    std::string value = std::to_string(*identity.login_uid);
    if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      return std::string("child failed: loginuid: ") + std::strerror(errno);
    }
    ::close(fd);
  }
  if (identity.uid) {
    std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
    // The uids change last because giving up root also gives up the right to set groups and gids.
    // An empty group list drops the supplementary groups inherited from the test runner.
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
        ::setresuid(*identity.uid, *identity.uid, *identity.uid) != 0) {
      return std::string("child failed: credentials: ") + std::strerror(errno);
    }
  }
  return {};
}

}  // namespace

// Returns -1 when the fork or wait fails or a signal ended the child, and 127 when execv could not
// start the program. The path is used as given, without a PATH search; the child's standard output
// is discarded, its standard error kept.
int run_command(const std::vector<std::string> &argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_account_tool(const std::vector<std::string> &argv) {
  platform::AccountLockWait wait;
  // at() throws on an empty list, so the uses of argv[0] and begin() + 1 below have an element to
  // work on.
  const std::string tool = std::filesystem::path(argv.at(0)).filename();
  wait.note = [&](std::string_view said) {
    std::cerr << "     " << tool << " 正在等待另一个程序释放账号文件的锁（最多 "
              << platform::kAccountLockLimit.count() / 1000 << " 秒）：" << said << std::endl;
  };
  const auto run = platform::run_account_tool(argv[0], {argv.begin() + 1, argv.end()}, wait);
  if (!run) {
    std::cerr << argv[0] << ": Windows error " << run.error() << std::endl;
    return -1;
  }
  // What the tool said, where it went when the tool wrote it itself.
  if (run->exit_code != 0) std::cerr << run->output << std::flush;
  if (run->timed_out) std::cerr << argv[0] << ": 超时未结束，已终止" << std::endl;
  return static_cast<int>(run->exit_code);
}

// Only makes and notes the name; creating the group is left to the caller.
std::string private_group_name(const std::string &prefix) {
  std::string name = prefix + random_suffix();
  note_made(kMadeGroup, name);
  return name;
}

void remove_private_group(const std::string &name) {
  if (run_account_tool({"/usr/sbin/groupdel", name}) == 0) note_gone(kMadeGroup, name);
}

TestUser::TestUser(const std::vector<std::string> &extra_groups) {
  name_ = "vkt" + random_suffix();
  std::vector<std::string> argv = {"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell",
                                   "/usr/sbin/nologin"};
  std::string joined;
  // The groups become one comma-separated argument: {"sudo", "adm"} gives "sudo,adm".
  for (const auto &group : extra_groups) joined += (joined.empty() ? "" : ",") + group;
  if (!joined.empty()) {
    argv.push_back("--groups");
    argv.push_back(joined);
  }
  argv.push_back(name_);
  // Noted before useradd runs, so a test killed in between cannot leave an unrecorded user.
  note_made(kMadeUser, name_);
  if (run_account_tool(argv) != 0) {
    ADD_FAILURE() << "useradd failed for " << name_;
    // An empty name tells the destructor that there is no user to delete. The failures further
    // down keep the name, since the account exists by then.
    name_.clear();
    return;
  }
  struct passwd *pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) {
    ADD_FAILURE() << "new user " << name_ << " not found";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  // Goes in as the room in the list and comes out as the number of groups found; with more than 32
  // the call fails.
  int count = 32;
  std::vector<gid_t> list(static_cast<std::size_t>(count));
  if (::getgrouplist(name_.c_str(), gid_, list.data(), &count) < 0) {
    ADD_FAILURE() << "group list of " << name_;
    return;
  }
  groups_.assign(list.begin(), list.begin() + count);
  ok_ = true;
}

TestUser::~TestUser() {
  if (name_.empty()) return;
  if (run_account_tool({"/usr/sbin/userdel", name_}) == 0) note_gone(kMadeUser, name_);
}

bool wait_until_unused(const std::string &user_name, std::chrono::milliseconds limit) {
  const passwd *entry = ::getpwnam(user_name.c_str());
  if (entry == nullptr) return true;
  // Copied out now because getpwnam's result is static storage that a later lookup may overwrite.
  const uid_t uid = entry->pw_uid;
  auto in_use = [uid] {
    std::error_code error;
    // A process shows up as a numeric directory under /proc, matched here by its owner. One that
    // exits during the scan fails the stat and is passed over.
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid &&
          std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) {
        return true;
      }
    }
    return false;
  };
  return eventually([&] { return !in_use(); }, limit);
}

std::string run_in_child(const ChildIdentity &identity, const std::function<std::string()> &body,
                         std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that lived on with it
  // would hold back the end of file the parent waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = take_identity(identity);
    if (result.empty()) result = body();
    // An identity error is sent the same way as a body's result, and the child then exits with 0.
    // Leaving by _exit skips the exit handlers and stdio buffers inherited from the test program.
    write_all(fds[1], result);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // Worked out anew each round, so output arriving in small parts cannot stretch the limit: 4200
    // ms into a limit of 5000, poll gets at most 800.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : ::poll(&readable, 1, in_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no write end is open any more, which is why the parent closed its own copy
    // before the loop.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A child that closed its end is leaving; it gets what is left of the limit.
  const auto left = timed_out ? std::chrono::milliseconds(0)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now());
  const std::optional<int> status = wait_for_child(pid, left);
  if (!status) return "child failed: timed out";
  // The number reported is the raw wait status: exit code 1 reads as 256, death by SIGKILL as 9.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return "child failed: exit " + std::to_string(*status);
  return output;
}

}  // namespace test_support
