// A deploy disturbed from outside between two of its steps: the new service
// killed after the deploy has checked it, the copy of the database cut
// short, the deploy's own record replaced by something that is not a file.
// Whatever happened, the deploy or the run after it must leave the service
// running and nothing behind that no later step needs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "crash_machine.h"
#include "support/run_program.h"

namespace installer_test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUnhealthy = "新服务未能通过协议健康检查";
constexpr const char *kNotRecorded = "在线更新必须使用已登记的有效安装目录";

// Build "a" installed (the service runs), build "b" of the same version
// staged.
std::string installed_and_staged(CrashMachine &machine) {
  auto installed = machine.run(machine.stage_program("a"), CrashMachine::deploy_args());
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  return machine.stage_program("b", "newer build");
}

// The first call of `calls` whose line names `name` in such an upgrade,
// counted on a machine of its own.
FaultPoint point_naming(const std::string &calls, const std::string &name) {
  Standalone<CrashMachine> counted;
  const std::string staging = installed_and_staged(counted);
  InstallerRun outcome;
  for (const TracedCall &call : counted.traced_deploy(staging, calls, &outcome)) {
    if (call.line.find(name) != std::string::npos) return {call.call, call.n, call.path};
  }
  ADD_FAILURE() << "no call of " << calls << " names " << name << "; deploy: " << outcome.standard_error;
  return {};
}

// The log line of the machine's one failed run.
std::string failed_run_line(const CrashMachine &machine) {
  for (const auto &[name, lines] : machine.tree(machine.c("ProgramData/Varko/logs"))) {
    if (lines.find(" result=\"failure\"") != std::string::npos) return lines;
  }
  return "<none>";
}

class InterruptedDeployTest : public CrashMachine {
 public:
  std::string deploy_record() const { return installation_directory() + "/deploy.json"; }
};

// The deploy has checked the new service over its pipe, and the service
// dies before the deploy ends: the deploy starts it again and ends with it
// answering.
TEST_F(InterruptedDeployTest, AServiceThatDiesAfterItsCheckRunsAgainWhenTheDeployEnds) {
  const FaultPoint cleanup = point_naming("unlinkat,unlink", "\"transaction.complete\"");
  ASSERT_FALSE(cleanup.call.empty());
  const std::string staging = installed_and_staged(*this);
  auto deployed = deploy_held_at(staging, cleanup, [&] { ASSERT_TRUE(kill_service()); });
  EXPECT_EQ(deployed.exit_code, 0) << deployed.standard_error;
  EXPECT_TRUE(is_installed(snapshot(), "b"));
  EXPECT_TRUE(service_answers());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A deploy stopped at every open of the service's launch record, each time
// it looks whether the service runs, and of the machine hive's lock, where
// its cleanup can wait; `at_end_look` is told of the stops made once the
// deploy's journal has gone (its transaction is done), counted from 1. How
// many there were.
int deploy_with_end_looks(InterruptedDeployTest &machine, const std::string &staging, InstallerRun *outcome,
                          const std::function<void(int)> &at_end_look) {
  const std::string launch = machine.root_path() + "/services/VarkoBroker/launch";
  const std::string journal = machine.installation_directory() + "/transaction.json";
  bool journal_seen = false;
  int looks = 0;
  *outcome = machine.deploy_stopped_at_each(
      staging,
      // The hive's lock is opened by its name in the hive's directory.
      {"-e", "trace=openat", "-P", launch, "-P", "HKLM.lock", "-e", "inject=openat:signal=STOP:when=1+"},
      [&] {
        const bool journal_now = ::access(journal.c_str(), F_OK) == 0;
        journal_seen = journal_seen || journal_now;
        if (journal_seen && !journal_now) at_end_look(++looks);
      });
  return looks;
}

// The service killed while the deploy is held at any of its looks at the
// service or its waits for the machine hive after its transaction (a
// service that dies while the cleanup waits): the deploy ends in success
// only with the service answering; otherwise it fails as the check would
// and keeps its record, and the next run starts the service. Never success
// with the service down.
TEST_F(InterruptedDeployTest, AServiceKilledAtAnyLookOfTheDeploysEndIsNeverLeftDown) {
  int looks = 0;
  {
    Standalone<InterruptedDeployTest> counted;
    InstallerRun outcome;
    looks = deploy_with_end_looks(counted, installed_and_staged(counted), &outcome, [](int) {});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  }
  ASSERT_GT(looks, 0);
  for (int look = 1; look <= looks; ++look) {
    SCOPED_TRACE("the service killed at look " + std::to_string(look) + " of " + std::to_string(looks));
    Standalone<InterruptedDeployTest> machine;
    const std::string staging = installed_and_staged(machine);
    InstallerRun deployed;
    deploy_with_end_looks(machine, staging, &deployed, [&](int now) {
      if (now == look) {
        ASSERT_TRUE(machine.kill_service());
      }
    });
    EXPECT_TRUE(machine.is_installed(machine.snapshot(), "b"));
    if (deployed.exit_code == 0) {
      EXPECT_TRUE(machine.service_answers());
      EXPECT_NE(::access(machine.deploy_record().c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(deployed.standard_error, kUnhealthy);
      EXPECT_EQ(::access(machine.deploy_record().c_str(), F_OK), 0);
    }
    auto recovered = machine.run(staging, {"--recover-installation"});
    EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
    EXPECT_TRUE(machine.service_answers());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

// When it cannot be started again the deploy does not end in success: it
// says that the new service does not answer, in its result file and its
// log, keeps the new installation, and the next run starts the service.
TEST_F(InterruptedDeployTest, AServiceThatCannotStartAgainFailsTheDeployAndTheNextRunStartsIt) {
  const FaultPoint cleanup = point_naming("unlinkat,unlink", "\"transaction.complete\"");
  ASSERT_FALSE(cleanup.call.empty());
  std::string staging = installed_and_staged(*this);
  // Only administrators may see the staging directory: the result file is
  // written into it.
  ASSERT_EQ(::chmod(c("Staging/b").c_str(), 0700), 0);
  const std::string database = c("ProgramData/VarkoBroker/credentials.v1.db");
  const std::string aside = c("ProgramData/VarkoBroker/aside.db");
  // An initialised service refuses to start without its database.
  auto deployed = deploy_held_at(staging, cleanup, [&] {
    ASSERT_TRUE(kill_service());
    ASSERT_EQ(std::rename(database.c_str(), aside.c_str()), 0);
  });
  EXPECT_EQ(deployed.exit_code, 1);
  EXPECT_EQ(deployed.standard_error, kUnhealthy);
  EXPECT_TRUE(is_installed(snapshot(), "b"));
  const std::string line = failed_run_line(*this);
  EXPECT_NE(line.find(" code=\"deploy_failed\""), std::string::npos) << line;
  EXPECT_NE(line.find(" rollback=\"not_required\""), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(" detail=\"") + kUnhealthy + "\""), std::string::npos) << line;
  auto result = test_support::run_program(
      "/usr/bin/iconv", {"-f", "UTF-16", "-t", "UTF-8", c("Staging/b/installer-result.ini")});
  EXPECT_NE(result.standard_output.find("\r\nphase=deploy\r\ncode=deploy_failed\r\n"), std::string::npos)
      << result.standard_output;
  EXPECT_EQ(::access(deploy_record().c_str(), F_OK), 0);

  ASSERT_EQ(std::rename(aside.c_str(), database.c_str()), 0);
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  EXPECT_TRUE(service_answers());
  EXPECT_TRUE(is_installed(snapshot(), "b"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A deploy killed while it copies the database aside leaves a partial copy
// of every credential; whoever finds the deploy interrupted removes it.
TEST_F(InterruptedDeployTest, ACopyOfTheDatabaseCutShortIsRemovedByTheNextRun) {
  const FaultPoint copy = point_naming("fsync,fdatasync", "credentials.rollback.db.pending>");
  ASSERT_FALSE(copy.call.empty());
  struct Finder {
    const char *name;
    std::vector<std::string> args;
    const char *error;
  };
  const Finder finders[] = {
      {"the recovery mode", {"--recover-installation"}, ""},
      {"the next deploy", {"--deploy-desktop", "C:\\Elsewhere", "{pid}", "update"}, kNotRecorded},
  };
  for (const Finder &finder : finders) {
    SCOPED_TRACE(finder.name);
    Standalone<CrashMachine> machine;
    const std::string staging = installed_and_staged(machine);
    auto killed = machine.deploy_with_fault(staging, copy);
    EXPECT_EQ(killed.exit_code, -1) << killed.standard_error;
    ASSERT_EQ(::access(machine.c("ProgramData/VarkoBroker/credentials.rollback.db.pending").c_str(), F_OK),
              0);
    auto found = machine.run(staging, finder.args);
    EXPECT_EQ(found.standard_error, finder.error);
    EXPECT_TRUE(machine.service_answers());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

// What stands under the deploy record's name instead of a record.
struct Unreadable {
  const char *name;
  bool (*make)(const std::string &path, const CrashMachine &machine);
};

void PrintTo(const Unreadable &kind, std::ostream *out) { *out << kind.name; }

// A record elsewhere that says no service ran: whoever follows a link to
// it, or reads it through a second name, leaves the service down.
std::string not_running_record(const CrashMachine &machine) {
  const std::string record = machine.c("not-running.json");
  std::ofstream(record) << "{\n  \"target\": \"C:\\\\Apps\\\\Varko\",\n  \"serviceWasRunning\": false\n}";
  return record;
}

const Unreadable kUnreadable[] = {
    {"Link",
     [](const std::string &path, const CrashMachine &machine) {
       return ::symlink(not_running_record(machine).c_str(), path.c_str()) == 0;
     }},
    {"SecondName",
     [](const std::string &path, const CrashMachine &machine) {
       return ::link(not_running_record(machine).c_str(), path.c_str()) == 0;
     }},
    {"Fifo", [](const std::string &path, const CrashMachine &) { return ::mkfifo(path.c_str(), 0600) == 0; }},
    {"EmptyDirectory",
     [](const std::string &path, const CrashMachine &) { return ::mkdir(path.c_str(), 0755) == 0; }},
};

class UnreadableDeployRecord : public ::testing::TestWithParam<Unreadable> {};

// The deploy's record replaced by what is not a file of its own. That is a
// record that cannot be read, and such a record counts as one whose
// service ran: every operation starts the service again, none follows the
// link, reads through the second name, waits on the FIFO or stops at the
// entry, and the entry goes so that it stops nothing later either.
TEST_P(UnreadableDeployRecord, CountsAsAServiceThatRanAndGoes) {
  const Unreadable &kind = GetParam();
  Standalone<CrashMachine> machine;
  const std::string staging = installed_and_staged(machine);
  const std::string record = machine.installation_directory() + "/deploy.json";
  struct Operation {
    std::vector<std::string> args;
    const char *installed;  // the build installed afterwards; none after a removal
  };
  const Operation operations[] = {
      {{"--recover-installation"}, "a"},
      {CrashMachine::deploy_args(), "b"},
      {{"--remove-desktop"}, nullptr},
  };
  for (const Operation &operation : operations) {
    SCOPED_TRACE(operation.args[0]);
    // The service died with the deploy that left the record.
    EXPECT_TRUE(machine.kill_service());
    ASSERT_TRUE(kind.make(record, machine));
    auto outcome = machine.run(staging, operation.args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(record, error))) << "the entry stays";
    if (operation.installed == nullptr) continue;
    EXPECT_TRUE(machine.is_installed(machine.snapshot(), operation.installed));
    EXPECT_TRUE(machine.service_answers());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
  // Only the name in the installation directory was replaced.
  if (::access(machine.c("not-running.json").c_str(), F_OK) == 0) {
    EXPECT_NE(machine.read_file(machine.c("not-running.json")).find("false"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(InterruptedDeploy, UnreadableDeployRecord, ::testing::ValuesIn(kUnreadable),
                         [](const ::testing::TestParamInfo<Unreadable> &info) { return info.param.name; });

// A directory with something in it under the record's name is not the
// installer's to empty: it counts as a service that ran and stays, and a
// deploy, which cannot write its record there, stops before it changes
// anything.
TEST_F(InterruptedDeployTest, ADirectoryWithContentUnderTheRecordsNameIsKept) {
  const std::string staging = installed_and_staged(*this);
  const Snapshot before = snapshot();
  ASSERT_TRUE(kill_service());
  ASSERT_EQ(::mkdir(deploy_record().c_str(), 0755), 0);
  std::ofstream(deploy_record() + "/kept") << "kept";
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  EXPECT_TRUE(service_answers());
  auto refused = run(staging, CrashMachine::deploy_args());
  EXPECT_EQ(refused.standard_error, "无法提交安装记录");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(service_answers());
  EXPECT_EQ(read_file(deploy_record() + "/kept"), "kept");
}

}  // namespace
}  // namespace installer_test
