// The upgrade commands on the real service: the rollback copy, putting it
// back over a changed database, and starting the old service again; the
// database is read from outside with the sqlite3 tool.

#include "service/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "platform/accounts.h"
#include "platform/scm.h"
#include "support/service_root.h"
#include "support/store_fixtures.h"

namespace {

namespace fs = std::filesystem;
using test_support::ServiceRoot;
using test_support::sqlite3_cli;

class Upgrade : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    auto run = env_.run_installed({"--install"});
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    database_ = env_.data_directory() + "/credentials.v1.db";
    rollback_ = env_.data_directory() + "/credentials.rollback.db";
    journal_ = env_.data_directory() + "/credentials.v1.db-journal";
  }
  void expect_success(const char *option) {
    auto run = env_.run_installed({option});
    EXPECT_EQ(run.exit_code, 0) << option << ": " << run.standard_error;
  }
  std::string rows(const std::string &db) {
    return sqlite3_cli(db, "SELECT owner, id, revision FROM records;");
  }

  ServiceRoot env_;
  std::string database_, rollback_, journal_;
};

// Where the rollback copy goes back: the restore mode stops the service,
// puts the copy back and starts the service again; a service that is to
// stay removed gets its data back alone, without being registered or
// started again. Each route returns the manager's or the mode's error text,
// empty when it succeeded.
struct RestoreRoute {
  const char *name;
  bool service_removed;
  std::string (*restore)(const ServiceRoot &env);
};

void PrintTo(const RestoreRoute &route, std::ostream *out) { *out << route.name; }

const RestoreRoute kRestoreRoutes[] = {
    {"ByTheRestoreMode", false,
     [](const ServiceRoot &env) {
       auto run = env.run_installed({"--restore-upgrade"});
       return run.exit_code == 0 ? std::string()
                                 : "exit " + std::to_string(run.exit_code) + ": " + run.standard_error;
     }},
    {"AloneForARemovedService", true,
     [](const ServiceRoot &) {
       auto restored = service::restore_rollback_database();
       return restored ? std::string() : restored.error();
     }},
};

class RollbackRestore : public Upgrade, public testing::WithParamInterface<RestoreRoute> {};

// The upgrade goes wrong: the database changes and a journal is left. The
// rollback copy is put back whole, owned by the service, as often as that
// is asked: each pass finds the database changed again and a journal
// beside it, so that the second one has as much to undo as the first.
TEST_P(RollbackRestore, PutsTheRollbackCopyBackWholeEachTimeItIsAsked) {
  const RestoreRoute &route = GetParam();
  sqlite3_cli(database_, "INSERT INTO records VALUES('o','kept',3,x'01');");
  expect_success("--prepare-upgrade");
  EXPECT_EQ(env_.state(), platform::kServiceStopped);
  EXPECT_EQ(rows(rollback_), "o|kept|3\n");
  if (route.service_removed) expect_success("--uninstall");
  platform::VirtualAccount account;
  ASSERT_TRUE(platform::find_virtual_account("VarkoBroker", &account));
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    // The database changes while no service has it open, as during an
    // upgrade: the service that the first pass started again stops first.
    if (!route.service_removed && pass > 1) expect_success("--stop");
    sqlite3_cli(database_, "DELETE FROM records; INSERT INTO records VALUES('o','new',9,x'02');");
    ASSERT_EQ(rows(database_), "o|new|9\n");
    { std::ofstream(journal_) << "left over"; }
    ASSERT_TRUE(fs::exists(journal_));
    EXPECT_EQ(route.restore(env_), "");
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_EQ(rows(database_), "o|kept|3\n");
    EXPECT_FALSE(fs::exists(database_ + ".pending"));
    // The restored file belongs to the service, which may run on it again.
    struct stat info {};
    ASSERT_EQ(::stat(database_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account.uid);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (route.service_removed) {
      EXPECT_FALSE(env_.registered());
    } else {
      EXPECT_EQ(env_.state(), platform::kServiceRunning);
    }
  }
  EXPECT_EQ(sqlite3_cli(rollback_, "PRAGMA integrity_check;"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Restore, RollbackRestore, testing::ValuesIn(kRestoreRoutes),
                         [](const testing::TestParamInfo<RestoreRoute> &info) { return info.param.name; });

TEST_F(Upgrade, RestoreWithoutRollbackCopyKeepsTheDatabaseAndRestarts) {
  sqlite3_cli(database_, "INSERT INTO records VALUES('o','current',5,x'01');");
  ASSERT_FALSE(fs::exists(rollback_));
  expect_success("--restore-upgrade");
  EXPECT_EQ(rows(database_), "o|current|5\n");
  EXPECT_EQ(env_.state(), platform::kServiceRunning);
}

TEST_F(Upgrade, ResumeStartsTheRegisteredServiceAndAcceptsARunningOne) {
  expect_success("--stop");
  ASSERT_EQ(env_.state(), platform::kServiceStopped);
  expect_success("--resume-upgrade");
  EXPECT_EQ(env_.state(), platform::kServiceRunning);
  expect_success("--resume-upgrade");

  expect_success("--uninstall");
  auto run = env_.run_installed({"--resume-upgrade"});
  EXPECT_EQ(run.standard_error, "Varko 凭据服务尚未安装，请运行 Windows 安装程序\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(Upgrade, FailedBackupRestartsOnlyAServiceThatWasRunning) {
  // A directory where the copy's temporary file must go makes the copy fail.
  ASSERT_TRUE(fs::create_directory(rollback_ + ".pending"));
  auto run = env_.run_installed({"--prepare-upgrade"});
  EXPECT_EQ(run.standard_error, "无法备份服务数据库\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(env_.state(), platform::kServiceRunning);

  expect_success("--stop");
  run = env_.run_installed({"--prepare-upgrade"});
  EXPECT_EQ(run.standard_error, "无法备份服务数据库\n");
  EXPECT_EQ(env_.state(), platform::kServiceStopped);
  EXPECT_FALSE(fs::exists(rollback_));
}

TEST(UpgradeFresh, PrepareWithoutDataDirectoryOrServiceSucceeds) {
  ServiceRoot env;
  ASSERT_TRUE(env.ok());
  auto run = env.run_installed({"--prepare-upgrade"});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  EXPECT_FALSE(fs::exists(env.data_directory()));
}

}  // namespace
