// Upgrades, refusals, removal, concurrent operations, running desktops and
// the log line of a deploy, with the real binary in a throw-away root.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer_machine.h"

namespace installer_test {
namespace {

// Runs the real installer against a throw-away machine and judges it by what it leaves: exit
// codes, exact refusal texts, files, the registry hive and running processes. A test stages a
// build, drives it through `deploy` or `run`, then reads the machine back. Steps within a test
// build on each other, since an install writes the record that a later update or removal needs.
// The refusal tests arrange one obstacle at a time, so that the text compared tells which check
// spoke.
constexpr const char *kTarget = "C:\\Apps\\Varko";

class LifecycleTest : public InstallerMachine {
 protected:
  // Hands back the outcome unchecked, so the same call serves deploys that must succeed and those
  // that must be refused. The caller is a standard user unless a test names another kind.
  InstallerRun deploy(const std::string &staging, const char *mode,
                      CallerKind caller = CallerKind::kStandard) {
    return run(staging, {"--deploy-desktop", kTarget, "{pid}", mode}, caller);
  }
};

TEST_F(LifecycleTest, UpgradeToANewerBuildStartsTheDesktopAndKeepsTheDatabase) {
  ASSERT_EQ(deploy(stage("a"), "install").exit_code, 0);
  // Kept now because the update writes its own record to the same path; the two are compared
  // further down.
  std::string first_record = read_file(installation_directory() + "/active.json");
  std::string staging = stage("b", "newer build");
  auto upgraded = deploy(staging, "update");
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.standard_error;
  // Comparing bytes with the staged build "b" proves that the files were really replaced, which an
  // exit code of 0 alone would not.
  EXPECT_EQ(read_file(c("Apps/Varko/varko.exe")), read_file(c("Staging/b/varko.exe")));
  EXPECT_EQ(read_file(program_directory() + "/varko-broker.exe"), read_file(c("Staging/b/varko-broker.exe")));
  std::string record = read_file(installation_directory() + "/active.json");
  EXPECT_NE(record, first_record);
  // A finished deploy must leave no journal, as a later operation would take one for an
  // interrupted run.
  EXPECT_EQ(tree(installation_directory()).count("transaction.json"), 0u);
  // An update starts the new desktop as the caller.
  auto starts = wait_for_desktop_starts(1);
  // An assertion rather than an expectation, because the next line indexes the first element.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, std::to_string(user_->uid()));
}

// The staged build is 2.1.0 and meets, in turn, a newer program (2.2.0), an older one of another
// product (2.0.0, "Other") and an older one it accepts (2.0.0, "VARKO"). There is no installation
// record before that last install, which is why the update in between is refused for want of a
// registered directory.
TEST_F(LifecycleTest, RefusesDowngradesAndForeignPrograms) {
  std::string staging = stage("a");
  ASSERT_EQ(::mkdir(c("Apps").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(c("Apps/Varko").c_str(), 0755), 0);
  ASSERT_TRUE(make_desktop(c("Apps/Varko/varko.exe"), "2.2.0"));
  EXPECT_EQ(deploy(staging, "install").standard_error, "目标目录中的版本更新，拒绝降级");
  ASSERT_TRUE(make_desktop(c("Apps/Varko/varko.exe"), "2.0.0", "Other"));
  EXPECT_EQ(deploy(staging, "install").standard_error, "存在其他产品的 varko.exe，拒绝覆盖");
  EXPECT_EQ(deploy(staging, "update").standard_error, "在线更新必须使用已登记的有效安装目录");
  ASSERT_TRUE(make_desktop(c("Apps/Varko/varko.exe"), "2.0.0", "VARKO"));
  ASSERT_EQ(deploy(staging, "install").exit_code, 0);
  // A record of a newer installed version.
  std::string path = installation_directory() + "/active.json";
  std::string record = read_file(path);
  // The pattern is seven characters with its quotes, so the record keeps its length and only the
  // version changes. The program on disk is still 2.1.0, hence a refusal that speaks of the
  // installed version and not of the target directory.
  record.replace(record.find("\"2.1.0\""), 7, "\"2.1.1\"");
  // The temporary stream is closed at the end of this statement, so the next run reads the
  // complete record.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << record;
  EXPECT_EQ(deploy(staging, "install").standard_error, "已安装版本更新，拒绝降级");
}

TEST_F(LifecycleTest, RemovalKeepsTheServiceProgramsAndNeedsARecord) {
  std::string staging = stage("a");
  EXPECT_EQ(run(staging, {"--remove-desktop"}).standard_error, "没有有效安装记录，拒绝猜测卸载目标");
  ASSERT_EQ(deploy(staging, "install").exit_code, 0);
  auto removed = run(staging, {"--remove-desktop"});
  ASSERT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_EQ(::access(c("Apps/Varko/varko.exe").c_str(), F_OK), -1);
  EXPECT_EQ(::access((installation_directory() + "/active.json").c_str(), F_OK), -1);
  // Removal takes the desktop, its record and the service registration, but the broker and the
  // uninstaller stay on disk.
  EXPECT_EQ(::access((program_directory() + "/varko-broker.exe").c_str(), F_OK), 0);
  EXPECT_EQ(::access((program_directory() + "/uninstall.exe").c_str(), F_OK), 0);
  std::string hive = read_file(root_.native("registry/HKLM.json"));
  EXPECT_EQ(hive.find("InstallLocation"), std::string::npos) << hive;
  EXPECT_EQ(hive.find("Apps"), std::string::npos) << hive;
  EXPECT_EQ(::access(root_.native("services/VarkoBroker").c_str(), F_OK), -1);
}

TEST_F(LifecycleTest, ASecondOperationDoesNotWaitForTheLock) {
  std::string staging = stage("a");
  // This run leaves the lock file behind; the open below has no O_CREAT and would fail without it.
  ASSERT_EQ(run(staging, {"--recover-installation"}).exit_code, 0);
  // Close-on-exec keeps the descriptor out of the programs run below. An flock lasts until the
  // last copy of its descriptor is closed, so an inherited one could outlive the close at the end.
  int held = ::open((installation_directory() + "/operation.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--recover-installation"}, std::vector<std::string>{"--remove-desktop"},
        std::vector<std::string>{"--deploy-desktop", kTarget, "{pid}", "install"}}) {
    auto refused = run(staging, args);
    EXPECT_EQ(refused.standard_error, "已有安装或卸载操作正在进行") << args[0];
  }
  ::close(held);
  // With the lock let go the same deploy succeeds, so it was the lock alone that caused the
  // refusals.
  EXPECT_EQ(deploy(staging, "install").exit_code, 0);
}

TEST_F(LifecycleTest, ClosesOnlyTheDesktopsOfTheInstallation) {
  std::string staging = stage("a");
  ASSERT_EQ(deploy(staging, "install").exit_code, 0);
  ASSERT_EQ(::mkdir(c("Other").c_str(), 0755), 0);
  ASSERT_TRUE(make_desktop(c("Other/varko.exe")));
  pid_t inside = start_desktop_at(c("Apps/Varko/varko.exe"));
  pid_t outside = start_desktop_at(c("Other/varko.exe"));
  ASSERT_GT(inside, 0);
  ASSERT_GT(outside, 0);
  // Install mode and removal ask first; nobody can answer here, so Cancel.
  EXPECT_EQ(deploy(staging, "install").standard_error, "用户取消关闭旧桌面，安装未继续");
  EXPECT_EQ(run(staging, {"--remove-desktop"}).standard_error, "用户取消关闭旧桌面，安装未继续");
  // Both refusals must come before anything is closed.
  EXPECT_TRUE(desktop_running(inside));
  auto updated = run_starting_desktop(stage("b", "newer"), {"--deploy-desktop", kTarget, "{pid}", "update"});
  EXPECT_EQ(updated.exit_code, 0) << updated.standard_error;
  // The two processes run a program of the same file name, so only the directory can tell the one
  // to close from the one to spare.
  EXPECT_TRUE(wait_for_desktop_exit(inside));
  EXPECT_TRUE(desktop_running(outside));
  // Closed, `inside` is a process that has ended and not yet been waited
  // for, as is the desktop the update started: neither counts as running.
  auto removed = run(staging, {"--remove-desktop"});
  EXPECT_EQ(removed.exit_code, 0) << removed.standard_error;
  EXPECT_TRUE(desktop_running(outside));
}

// A user's own hive may name any directory, one where another account's
// desktop runs among them: the installer closes only the caller's own
// desktops there, and never keeps such a directory for later updates.
TEST_F(LifecycleTest, ADirectoryOfTheCallersOwnHiveClosesOnlyTheCallersDesktops) {
  std::string staging = stage("a");
  ASSERT_EQ(::mkdir(c("Other").c_str(), 0755), 0);
  ASSERT_TRUE(make_desktop(c("Other/varko.exe")));
  register_in_own_hive(*user_, "C:\\Other");
  // Same program file, two accounts: only the owner of the process differs.
  pid_t others = start_desktop_at(c("Other/varko.exe"), *admin_);
  pid_t own = start_desktop_at(c("Other/varko.exe"));
  ASSERT_GT(others, 0);
  ASSERT_GT(own, 0);
  // The caller's own desktop there is closed, after asking (Cancel here).
  EXPECT_EQ(deploy(staging, "install").standard_error, "用户取消关闭旧桌面，安装未继续");
  ::kill(own, SIGKILL);
  // SIGKILL takes effect asynchronously; without this wait the next deploy could still find the
  // desktop running and ask about it.
  ASSERT_TRUE(wait_for_desktop_exit(own));
  // Another account's is not even asked about.
  auto installed = deploy(staging, "install");
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_error;
  EXPECT_TRUE(desktop_running(others));
  std::string record = read_file(installation_directory() + "/active.json");
  EXPECT_EQ(record.find("Other"), std::string::npos) << record;
  // An update closes without asking, and still not that desktop.
  auto updated = deploy(stage("b", "newer"), "update");
  ASSERT_EQ(updated.exit_code, 0) << updated.standard_error;
  EXPECT_TRUE(desktop_running(others));
}

TEST_F(LifecycleTest, ADamagedJournalStopsEveryOperationAndStays) {
  std::string staging = stage("a");
  ASSERT_EQ(run(staging, {"--recover-installation"}).exit_code, 0);  // nothing to do
  std::string journal = installation_directory() + "/transaction.json";
  // This is well-formed JSON, so the refusal rests on what the journal says and not on a parse
  // error.
  std::ofstream(journal) << "{\"old\": null, \"extra\": 1}";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--recover-installation"}, std::vector<std::string>{"--remove-desktop"},
        std::vector<std::string>{"--deploy-desktop", kTarget, "{pid}", "install"}}) {
    EXPECT_EQ(run(staging, args).standard_error, "恢复记录损坏，请保留材料并修复安装") << args[0];
  }
  // The journal must survive all three refusals byte for byte, as the message asks the user to
  // keep it.
  EXPECT_EQ(read_file(journal), "{\"old\": null, \"extra\": 1}");
}

TEST_F(LifecycleTest, AnAdministratorsDesktopStartsWithTheLimitedToken) {
  std::string staging = stage("a");
  ASSERT_EQ(deploy(staging, "install", CallerKind::kLinkedAdministrator).exit_code, 0);
  ASSERT_EQ(run(staging, {"--launch-desktop", "{pid}"}, CallerKind::kLinkedAdministrator).exit_code, 0);
  auto starts = wait_for_desktop_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  // The installer was run for the administrator's account here, so the desktop must carry that uid
  // and not the standard user's.
  EXPECT_EQ(starts[0].uid, std::to_string(admin_->uid()));
  EXPECT_FALSE(starts[0].environment["HOME"].empty());
}

TEST_F(LifecycleTest, EveryDeployLeavesOneLogLine) {
  std::string staging = stage("a");
  // Passed in upper case on purpose: the log's file name and its operation_id field are both
  // expected in lower case.
  const std::string id = "0F9619FF-8B86-4011-B42D-00C04FC964FF";
  ASSERT_EQ(run(staging, {"--deploy-desktop", kTarget, "{pid}", "install", id}).exit_code, 0);
  // Refused because the directory is not the one just registered; the run must still leave its
  // line.
  auto refused = run(staging, {"--deploy-desktop", "C:\\Apps\\Other", "{pid}", "update", id},
                     CallerKind::kLinkedAdministrator);
  EXPECT_EQ(refused.standard_error, "在线更新必须使用已登记的有效安装目录");
  std::vector<std::string> lines;
  for (const auto &entry : std::filesystem::directory_iterator(c("ProgramData/Varko/logs"))) {
    ASSERT_NE(entry.path().filename().string().find("-0f9619ff-8b86-4011-b42d-00c04fc964ff.log"),
              std::string::npos);
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  // Looks for the name with a space before and "=" after it, so that "code" does not match inside
  // "exit_code", nor "mode" inside "caller_mode".
  auto field = [](const std::string &line, const std::string &name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return std::string("<absent>");
    // Steps over the space, the name and the "=": for "mode" that is 4 + 2 = 6 characters.
    at += name.size() + 2;
    // A quoted value runs through its closing quote, so it may hold spaces and is returned with
    // its quotes; a bare one ends at the next space or at the end of the line.
    auto end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_EQ(field(lines[0], "version"), "\"2.1.0\"");
  EXPECT_EQ(field(lines[0], "operation_id"), "0f9619ff-8b86-4011-b42d-00c04fc964ff");
  EXPECT_EQ(field(lines[0], "mode"), "\"install\"");
  EXPECT_EQ(field(lines[0], "phase"), "\"complete\"");
  EXPECT_EQ(field(lines[0], "result"), "\"success\"");
  EXPECT_EQ(field(lines[0], "code"), "\"ok\"");
  EXPECT_EQ(field(lines[0], "caller_mode"), "standard");
  // The log doubles each backslash inside quotes, so the literal here escapes them twice.
  EXPECT_EQ(field(lines[0], "target"), "\"C:\\\\Apps\\\\Varko\"");
  EXPECT_EQ(field(lines[0], "exit_code"), "0");
  EXPECT_EQ(field(lines[0], "rollback"), "\"not_required\"");
  // A success writes no detail field at all, not an empty one.
  EXPECT_EQ(field(lines[0], "detail"), "<absent>");
  EXPECT_EQ(field(lines[1], "mode"), "\"update\"");
  EXPECT_EQ(field(lines[1], "phase"), "\"deploy\"");
  EXPECT_EQ(field(lines[1], "code"), "\"deploy_failed\"");
  EXPECT_EQ(field(lines[1], "caller_mode"), "linkedStandard");
  EXPECT_EQ(field(lines[1], "exit_code"), "1");
  // The detail repeats the text that the refused run wrote to standard error.
  EXPECT_EQ(field(lines[1], "detail"), "\"在线更新必须使用已登记的有效安装目录\"");
}

}  // namespace
}  // namespace installer_test
