// The locks that the installer honours may be held only by the
// administrators: an ordinary account that could open one could hold its
// lock for as long as it liked and stop every deploy, recovery and removal.
// The desktop user tries each of them from a process of its own while the
// operations run; a lock it holds on a file of its own directory is its own
// business and stops nothing.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "installer_machine.h"

namespace installer_test {
namespace {

constexpr const char *kTarget = "C:\\Apps\\Varko";

// A process of an ordinary account that opens one file for reading and
// then, when asked, takes a shared lock on it, which it keeps until the
// object goes.
class UserHandle {
 public:
  UserHandle(const test_support::TestUser &user, const std::string &path) {
    int answers[2], asks[2];
    if (::pipe2(answers, O_CLOEXEC) != 0 || ::pipe2(asks, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Only its own two ends: a write end of another handle's pipe kept
      // here would keep that handle's process from ever seeing the end.
      const int kept_asks = ::fcntl(asks[0], F_DUPFD_CLOEXEC, kFirstKept);
      const int kept_answers = ::fcntl(answers[1], F_DUPFD_CLOEXEC, kFirstKept);
      ::syscall(SYS_close_range, 3U, static_cast<unsigned>(kFirstKept - 1), 0U);
      serve(user, path, kept_asks, kept_answers);
    }
    ::close(answers[1]);
    ::close(asks[0]);
    answers_ = answers[0];
    asks_ = asks[1];
    opened_ = answer() == 'y';
  }
  ~UserHandle() {
    ::close(asks_);  // the process lets go and ends
    ::close(answers_);
    if (pid_ > 0) (void)test_support::wait_for_child(pid_);
  }
  UserHandle(const UserHandle &) = delete;
  UserHandle &operator=(const UserHandle &) = delete;

  bool opened() const { return opened_; }
  // Whether the shared lock was taken (at once, without waiting).
  bool lock() {
    const char ask = 'L';
    return ::write(asks_, &ask, 1) == 1 && answer() == 'h';
  }

 private:
  [[noreturn]] static void serve(const test_support::TestUser &user, const std::string &path, int asks,
                                 int answers) {
    const std::vector<gid_t> groups(user.groups().begin(), user.groups().end());
    char state = 'n';
    int fd = -1;
    if (::setgroups(groups.size(), groups.data()) == 0 &&
        ::setresgid(user.gid(), user.gid(), user.gid()) == 0 &&
        ::setresuid(user.uid(), user.uid(), user.uid()) == 0) {
      fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      state = fd >= 0 ? 'y' : 'n';
    }
    if (::write(answers, &state, 1) != 1) ::_exit(1);
    for (char ask; ::read(asks, &ask, 1) == 1;) {
      state = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'h' : 'l';
      if (::write(answers, &state, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }

  char answer() const {
    pollfd ready{answers_, POLLIN, 0};
    char state = 0;
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(test_support::kPeerLimit).count())) == 1)
      (void)::read(answers_, &state, 1);
    return state;
  }

  static constexpr int kFirstKept = 1000;
  pid_t pid_ = -1;
  int answers_ = -1;
  int asks_ = -1;
  bool opened_ = false;
};

class InstallerLockTest : public InstallerMachine {
 protected:
  InstallerRun deploy(const std::string &staging, const char *mode) {
    return run(staging, {"--deploy-desktop", kTarget, "{pid}", mode});
  }
  // Every operation that takes the installer's locks, one after another.
  // The desktop that the update starts stays a moment after its start, as
  // on a crowded machine: the removal, which would ask about a desktop of
  // the installation that runs, comes once it has ended.
  void every_operation_runs(const std::string &staging) {
    keep_started_desktops(std::chrono::milliseconds(1500));
    auto recovered = run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    auto updated =
        run_starting_desktop(stage("b", "newer build"), {"--deploy-desktop", kTarget, "{pid}", "update"});
    EXPECT_EQ(updated.exit_code, 0) << updated.standard_error;
    auto removed = run(staging, {"--remove-desktop"});
    EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  }
  std::string operation_lock() const { return installation_directory() + "/operation.lock"; }
  std::string machine_hive_lock() const { return root_.native("registry/HKLM.lock"); }
};

TEST_F(InstallerLockTest, NoOrdinaryAccountCanHoldALockTheInstallerHonours) {
  // The desktop directory is the user's own: it may put anything there.
  ASSERT_EQ(::mkdir(c("Apps").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(c("Apps/Varko").c_str(), 0755), 0);
  ASSERT_EQ(::chown(c("Apps/Varko").c_str(), user_->uid(), user_->gid()), 0);
  std::string staging = stage("a");
  ASSERT_EQ(deploy(staging, "install").exit_code, 0);  // every lock file is there now

  std::vector<std::unique_ptr<UserHandle>> tries;
  for (const std::string &path : {operation_lock(), machine_hive_lock()}) {
    tries.push_back(std::make_unique<UserHandle>(*user_, path));
    EXPECT_FALSE(tries.back()->opened() && tries.back()->lock()) << path << " is held by the user";
  }
  // A lock marker's name in its own directory, locked by the user: not one
  // of the installer's markers, and nothing waits for it.
  const std::string own = c("Apps/Varko/.varko-directory-lock-3f2504e0-4f89-41d3-9a0c-0305e82c3399");
  ASSERT_EQ(test_support::run_in_child({user_->uid(), user_->uid(), user_->gid(), user_->groups()},
                                       [&] { return std::to_string(::creat(own.c_str(), 0644) >= 0); }),
            "1");
  tries.push_back(std::make_unique<UserHandle>(*user_, own));
  EXPECT_TRUE(tries.back()->opened() && tries.back()->lock());

  every_operation_runs(staging);
}

// An earlier build made the operation lock readable by everyone (its
// directory hands on read access). A handle the user opened on it then is
// worth nothing once an operation has run: the file is replaced by a
// private one.
TEST_F(InstallerLockTest, AnOperationLockAnEarlierBuildLeftOpenToEveryoneIsReplaced) {
  std::string staging = stage("a");
  ASSERT_EQ(deploy(staging, "install").exit_code, 0);
  ASSERT_EQ(::chmod(operation_lock().c_str(), 0644), 0);
  UserHandle handle(*user_, operation_lock());
  ASSERT_TRUE(handle.opened());
  auto recovered = run(staging, {"--recover-installation"});
  ASSERT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  struct stat st {};
  ASSERT_EQ(::stat(operation_lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Locked now, the old file holds up nothing.
  EXPECT_TRUE(handle.lock());
  every_operation_runs(staging);
  // Nothing of the replacement stays beside it.
  for (const auto &[name, bytes] : tree(installation_directory())) EXPECT_NE(name[0], '.') << name;
}

}  // namespace
}  // namespace installer_test
