// scripts/release-key-group, with which the demo and the test runs delete a
// machine-key group they made: never while an installation uses it (a
// process runs with the group, or a system root's key directory belongs to
// it). Tried on a private group of this test, never the machine's own.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/limits.h"
#include "support/private_accounts.h"
#include "support/run_ledger.h"
#include "support/run_program.h"
#include "support/test_users.h"

namespace {

gid_t gid_of(const std::string &group) {
  const struct group *entry = ::getgrnam(group.c_str());
  return entry == nullptr ? 0 : entry->gr_gid;
}

test_support::ProgramRun release(const std::string &group) {
  return test_support::run_program("/bin/bash",
                                   {test_support::source_directory() + "/scripts/release-key-group", group},
                                   {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

// A process that runs with `gid` as a supplementary group until killed.
pid_t holder_of(gid_t gid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  return pid;
}

bool runs_with(pid_t pid, gid_t gid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream groups(line.substr(7));
    for (gid_t one; groups >> one;)
      if (one == gid) return true;
  }
  return false;
}

class ReleaseKeyGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    group_ = test_support::private_group_name("vkt-rk-");
    ASSERT_EQ(test_support::run_account_tool({"/usr/sbin/groupadd", "--system", group_}), 0);
    gid_ = gid_of(group_);
    ASSERT_NE(gid_, 0u);
  }
  void TearDown() override { test_support::remove_private_group(group_); }

  std::string group_;
  gid_t gid_ = 0;
};

TEST_F(ReleaseKeyGroup, KeptWhileAProcessRunsWithIt) {
  // Ended with the test, also when an assertion ends it early.
  struct Holder {
    pid_t pid;
    ~Holder() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } holder{holder_of(gid_)};
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(test_support::eventually([&] { return runs_with(holder.pid, gid_); }));
  auto kept = release(group_);
  EXPECT_EQ(kept.exit_code, 3) << kept.standard_output << kept.standard_error;
  EXPECT_NE(kept.standard_output.find("processes"), std::string::npos) << kept.standard_output;
  EXPECT_EQ(gid_of(group_), gid_);
}

TEST_F(ReleaseKeyGroup, KeptWhileASystemRootsKeyDirectoryBelongsToIt) {
  const std::string root = test_support::make_noted_directory("/run/varko-test-XXXXXX");
  ASSERT_FALSE(root.empty());
  const std::string keys = root + "/keys";
  ASSERT_EQ(::mkdir(keys.c_str(), 0750), 0);
  ASSERT_EQ(::chown(keys.c_str(), 0, gid_), 0);
  auto kept = release(group_);
  EXPECT_EQ(kept.exit_code, 3) << kept.standard_output << kept.standard_error;
  EXPECT_NE(kept.standard_output.find(keys), std::string::npos) << kept.standard_output;
  EXPECT_EQ(gid_of(group_), gid_);

  // Once the root is gone, so is the group.
  test_support::remove_noted_directory(root);
  auto released = release(group_);
  EXPECT_EQ(released.exit_code, 0) << released.standard_output << released.standard_error;
  EXPECT_EQ(gid_of(group_), 0u);
  // A group that is not there is no error.
  EXPECT_EQ(release(group_).exit_code, 0);
}

// The end of a run that saw no other run alive releases the group; a run
// that began meanwhile (its ledger made just after that look) finds the group
// still there and would start services with it while it is deleted. Its
// look must wait for the release in progress.
TEST_F(ReleaseKeyGroup, ARunBeginningDuringAReleaseLooksOnlyOnceItIsOver) {
  if (!test_support::runs_with_ledger()) GTEST_SKIP() << "runs without a ledger note nothing";
  // What the releasing run holds while it decides and deletes.
  const int releasing = ::open(test_support::ledger_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(releasing, 0);
  ASSERT_EQ(::flock(releasing, LOCK_EX), 0);
  const pid_t beginning = ::fork();
  if (beginning == 0) {
    ::close(releasing);  // the lock is the releasing run's, not the beginning one's
    test_support::note_shared_group_missing(group_);
    ::_exit(0);
  }
  ASSERT_GT(beginning, 0);
  EXPECT_TRUE(test_support::eventually([] { return test_support::processes_waiting_for_locks() >= 1; }));
  ::close(releasing);
  const auto status = test_support::wait_for_child(beginning);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
