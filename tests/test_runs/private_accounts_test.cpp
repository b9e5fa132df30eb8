// A test's own account files (support/private_accounts.h) are a copy of the
// machine's, taken while other runs' account tools write there. Whatever
// such a tool held at that moment must not stop the tools of this test.

#include "support/private_accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/run_program.h"

namespace {

// groupadd once, by its path: whether it finds the account files locked.
test_support::ProgramRun add_group(const std::string &name) {
  return test_support::run_program("/usr/sbin/groupadd", {"--system", name}, {{"LC_ALL", "C"}});
}

// The copy is taken while another run's account tool holds its locks. The
// process those locks name lives in that run's PID namespace, and its number
// is here a process of this test (this one, the most certain to be alive).
TEST(PrivateAccountFiles, LocksAnotherRunsToolHeldWhenTheCopyWasTakenAreLeftBehind) {
  test_support::PrivateAccountFiles machine;  // stands in for the machine's /etc
  ASSERT_TRUE(machine.ok());
  const std::string pid = std::to_string(::getpid());
  for (const char *database : {"group", "gshadow", "passwd", "shadow"}) {
    ASSERT_TRUE(machine.hold_lock_file(database)) << database;
    // And the file a tool links its lock from, as one caught in between.
    std::ofstream(std::string("/etc/") + database + "." + pid) << pid;
  }
  // The copy reads as a tool mid-write elsewhere would leave it.
  ASSERT_NE(add_group("vkt-outside").exit_code, 0);

  test_support::PrivateAccountFiles own;
  ASSERT_TRUE(own.ok());
  const auto run = add_group("vkt-own");
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
}

}  // namespace
