// A failing write, flush or truncate at every point of an upgrade where the
// deploy writes a file: the failure is always reported. Before the upgrade is
// complete the deploy rolls it back and the old service answers again;
// after that the new installation stays and the deploy says it succeeded,
// but could not clean up, which a later recovery finishes.

#include <filesystem>
#include <fstream>

#include "crash_machine.h"
#include "support/run_program.h"

namespace installer_test {
namespace {

constexpr const char *kWriteCalls = "write,pwrite64,ftruncate,fsync,fdatasync";
constexpr const char *kSucceededBut = "升级成功，但";

class WriteFailureSweep : public ::testing::TestWithParam<SweepShard> {};

// The installed build "a" and the staged build "b" to upgrade to.
std::string prepare(CrashMachine &machine) {
  auto installed = machine.run(machine.stage_program("a"), CrashMachine::deploy_args());
  EXPECT_EQ(installed.exit_code, 0) << installed.standard_error;
  return machine.stage_program("b", "newer build");
}

TEST_P(WriteFailureSweep, EveryFailureIsReportedAndUndoneOrOnlyTheCleanupIsLeft) {
  const SweepShard shard = GetParam();
  std::vector<FaultPoint> points;
  {
    Standalone<CrashMachine> counted;
    std::string staging = prepare(counted);
    InstallerRun outcome;
    auto calls = counted.traced_deploy(staging, kWriteCalls, &outcome);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    const std::string logs = counted.c("ProgramData/Varko/logs");
    const std::string data = counted.c("ProgramData/VarkoBroker");
    for (const TracedCall &call : calls) {
      // Files of the machine only (not pipes, event counters or the
      // terminal), and not the installation log, whose failure never
      // changes a result.
      if (call.path.rfind(counted.root_path() + "/", 0) != 0 || call.path.rfind(logs, 0) == 0) continue;
      // The database engine also syncs the directory of its journal and,
      // by its own design, goes on when that fails; its files it checks.
      if (call.call == "fdatasync" && call.path == data) continue;
      points.push_back({call.call, call.n, call.path});
    }
    ASSERT_GT(points.size(), 30u);
  }
  for (const FaultPoint &point : share_of(points, shard)) {
    SCOPED_TRACE(point.call + " #" + std::to_string(point.n) + " on " + point.path + " fails with ENOSPC");
    Standalone<CrashMachine> machine;
    std::string staging = prepare(machine);
    const Snapshot old = machine.snapshot();
    auto failed = machine.deploy_with_fault(staging, point, "ENOSPC");
    SCOPED_TRACE("the upgrade said: " + failed.standard_error);
    EXPECT_EQ(failed.exit_code, 1);
    if (failed.standard_error.rfind(kSucceededBut, 0) == 0) {
      EXPECT_TRUE(machine.is_installed(machine.snapshot(), "b"));
      EXPECT_TRUE(machine.service_answers());
      auto recovered = machine.run(staging, {"--recover-installation"});
      EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
      EXPECT_TRUE(machine.is_installed(machine.snapshot(), "b"));
    } else {
      const Snapshot state = machine.snapshot();
      EXPECT_EQ(state, old) << failed.standard_error << ": " << CrashMachine::differences(state, old);
    }
    EXPECT_TRUE(machine.service_answers());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
  }
}

class ServiceToolMachine : public CrashMachine {
 public:
  // The programs of a first install in place, as the deploy leaves them
  // just before it runs the service tool: nothing registered, no service
  // account yet.
  std::string place_programs() {
    const std::string staging = stage_program("b");
    EXPECT_EQ(run(staging, {"--recover-installation"}).exit_code, 0);
    for (const char *file : {"varko-broker.exe", "uninstall.exe"}) {
      std::error_code error;
      std::filesystem::copy_file(c("Staging/b/") + file, program_directory() + "/" + file, error);
      EXPECT_FALSE(error) << error.message();
    }
    return program_directory() + "/varko-broker.exe";
  }

  test_support::ProgramRun install(const std::string &program, const std::vector<std::string> &tracer) {
    std::vector<std::string> args(tracer.begin() + 1, tracer.end());
    args.insert(args.end(), {program, "--install"});
    return test_support::run_program(tracer[0], args, {{"VARKO_SYSTEM_ROOT", root_path()}},
                                     std::chrono::seconds(120));
  }
};

// The tool that registers and starts the service writes the service's
// account, its registration and the machine key: a flush that fails there
// fails the tool, and so the deploy.
TEST(ServiceToolWriteFailureTest, EveryFailedFlushFailsTheTool) {
  std::vector<FaultPoint> points;
  {
    Standalone<ServiceToolMachine> counted;
    const std::string program = counted.place_programs();
    const std::string trace = counted.root_path() + "/tool.trace";
    auto traced = counted.install(
        program, {"/usr/bin/strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,ftruncate"});
    ASSERT_EQ(traced.exit_code, 0) << traced.standard_error;
    std::ifstream in(trace);
    std::map<std::string, int> counts;
    for (std::string line; std::getline(in, line);) {
      auto paren = line.find('(');
      if (line.empty() || line[0] < 'a' || line[0] > 'z' || paren == std::string::npos) continue;
      std::string call = line.substr(0, paren);
      points.push_back({call, ++counts[call], line.substr(0, 120)});
    }
    ASSERT_GE(points.size(), 3u);
  }
  for (const FaultPoint &point : points) {
    SCOPED_TRACE(point.call + " #" + std::to_string(point.n) + " fails: " + point.path);
    Standalone<ServiceToolMachine> machine;
    const std::string program = machine.place_programs();
    auto failed = machine.install(
        program, {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + point.call, "-e",
                  "inject=" + point.call + ":error=EIO:when=" + std::to_string(point.n)});
    EXPECT_NE(failed.exit_code, 0) << failed.standard_error;
  }
}

INSTANTIATE_TEST_SUITE_P(Upgrade, WriteFailureSweep, ::testing::ValuesIn(sweep_shards(12)), sweep_shard_name);

}  // namespace
}  // namespace installer_test
