// A dead run's ledger names accounts in the account files that run saw.
// Runs overlap that see different ones (a check of a clean machine gives
// its run a copy of /etc): there, an account of the other files is simply
// not found, and must not be taken for one already gone.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/proxies.h"
#include "support/run_ledger.h"
#include "support/test_users.h"

namespace {

namespace fs = std::filesystem;

std::string own_files() {
  struct stat st {};
  EXPECT_EQ(::stat("/etc", &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string own_mount_namespace() { return fs::read_symlink("/proc/self/ns/mnt").string(); }

bool user_exists(const std::string &name) { return ::getpwnam(name.c_str()) != nullptr; }

struct Case {
  const char *name;
  // The ledger's own line on its account files; empty for none (a ledger of
  // an earlier build).
  std::string accounts;
  bool ledger_closed;
  bool account_reclaimed;
};

TEST(DeadRunLedger, ReclaimsAccountsOnlyFromTheAccountFilesItsRunSaw) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  const std::vector<Case> cases = {
      {"these files", "accounts " + own_files() + " " + own_mount_namespace(), true, true},
      {"no word on its files", "", true, true},
      // A copy seen from a namespace that still has processes: left for
      // them, whole.
      {"a copy still in use", "accounts 0:1 " + own_mount_namespace(), false, false},
      // The namespace is gone, its copy with it: the rest is reclaimed.
      {"a copy that is gone", "accounts 0:1 mnt:[1]", true, false},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.name);
    test_support::TestUser user;
    ASSERT_TRUE(user.ok());
    support::TempDir scratch;
    const std::string made = scratch.file("made");
    ASSERT_TRUE(fs::create_directory(made));
    // A ledger no process holds: a dead run's.
    const std::string ledger = test_support::ledger_directory() + "/" + user.name() + "-view.ledger";
    std::ofstream(ledger) << "run 1\n"
                          << one.accounts << (one.accounts.empty() ? "" : "\n") << "made user " << user.name()
                          << "\nmade dir " << made << "\n";
    test_support::reclaim_dead_runs();
    // Another program starting meanwhile may be the one that closes it.
    if (one.ledger_closed) {
      EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(ledger); }, test_support::kPeerLimit));
      EXPECT_FALSE(fs::exists(made));
    } else {
      EXPECT_TRUE(fs::exists(ledger));
      EXPECT_TRUE(fs::exists(made));
    }
    if (one.account_reclaimed) {
      EXPECT_TRUE(
          test_support::eventually([&] { return !user_exists(user.name()); }, test_support::kProgramLimit));
    } else {
      EXPECT_TRUE(user_exists(user.name()));
    }
    fs::remove(ledger);
  }
}

}  // namespace
