// SIGKILL at every point where a deploy changes a file, then
// --recover-installation: the files, the registration and the database
// must be exactly those before the deploy or those after it. strace kills
// the installer when it enters the n-th call of one kind.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "installation/registry.h"
#include "installer_machine.h"

namespace installer_test {
namespace {

using Snapshot = std::map<std::string, std::string>;

class CrashTest : public InstallerMachine {
 protected:
  void sweep(const std::string &staging, const Snapshot &old,
             const std::function<bool(const Snapshot &)> &is_new,
             const std::set<std::string> &compared_apart = {});

  static bool ignored(const std::string &relative) {
    std::string name = relative.substr(relative.rfind('/') + 1);
    // The update helper is outside the transaction: a rollback leaves the
    // newest one, of the same version, in place.
    return name.empty() || name[0] == '.' || name.ends_with(".pending") ||
           name == "varko-update-helper-2.1.0.exe";
  }

  Snapshot snapshot() const {
    Snapshot state;
    for (const auto &[name, bytes] : tree(c("Apps/Varko"))) {
      if (!ignored(name)) state["apps/" + name] = bytes;
    }
    for (const auto &[name, bytes] : tree(program_directory())) {
      if (ignored(name) || (name.rfind("installation/", 0) == 0 && name != "installation/active.json"))
        continue;
      state["prog/" + name] = bytes;
    }
    state["hklm"] = read_file(root_.native("registry/HKLM.json"));
    // The registration's values as the installer reads them.
    auto registration = installation::registry::snapshot_registration();
    std::string values = registration.product.value_or("<absent>");
    for (const auto &value : registration.uninstall) values += "|" + value.value_or("<absent>");
    state["registration"] = values;
    std::string database = c("ProgramData/VarkoBroker/credentials.v1.db");
    if (::access(database.c_str(), F_OK) == 0) state["db"] = database_content(database);
    return state;
  }

  // The content as sqlite3 dumps it from a copy, a hot journal that a kill
  // left beside it applied as the service would on its next open (a clean
  // close rewrites header bytes, so the file's bytes are not compared).
  std::string database_content(const std::string &database) const {
    std::string copy = root_.native("db-copy");
    test_support::remove_tree(copy);
    ::mkdir(copy.c_str(), 0700);
    for (const std::string suffix : {"", "-journal"}) {
      if (::access((database + suffix).c_str(), F_OK) == 0)
        std::ofstream(copy + "/c.db" + suffix, std::ios::binary) << read_file(database + suffix);
    }
    auto dump = test_support::run_program("/usr/bin/sqlite3", {copy + "/c.db", ".dump"});
    test_support::remove_tree(copy);
    return dump.standard_output + dump.standard_error;
  }

  std::string native_of(const std::string &key) const {
    if (key == "hklm") return root_.native("registry/HKLM.json");
    if (key == "registration") return "";
    if (key == "db") return c("ProgramData/VarkoBroker/credentials.v1.db");
    if (key.rfind("apps/", 0) == 0) return c("Apps/Varko/" + key.substr(5));
    return program_directory() + "/" + key.substr(5);
  }

  // Puts the machine back to `old` by replacing files (a running program's
  // file cannot be written in place).
  void restore(const Snapshot &old) const {
    const Snapshot now = snapshot();
    for (const auto &[key, bytes] : now) {
      if (key != "db" && key != "registration" && !old.count(key)) std::remove(native_of(key).c_str());
    }
    for (const auto &[key, bytes] : old) {
      if (auto same = now.find(key); same != now.end() && same->second == bytes) continue;
      if (key == "hklm" && bytes.empty()) {
        std::remove(native_of(key).c_str());
        continue;
      }
      std::string path = native_of(key), temporary = path + ".restore";
      if (key == "db" || key == "registration") continue;  // only compared
      const bool data = key == "hklm" || key.ends_with(".json");
      if (data && ::access(path.c_str(), F_OK) == 0) {
        // In place: the file keeps its owner, mode and access list.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        continue;
      }
      std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
      // What the directory's default ACL gave the new file goes: only the
      // mode stays, as the installer writes it.
      test_support::run_command({"/usr/bin/setfacl", "-b", temporary});
      ::chmod(temporary.c_str(), data ? 0644 : 0755);
      std::rename(temporary.c_str(), path.c_str());
    }
  }

  bool is_new(const Snapshot &state, const Snapshot &old) const {
    std::string staged = c("Staging/b/");
    auto record = state.find("prog/installation/active.json");
    return state.at("apps/varko.exe") == read_file(staged + "varko.exe") &&
           state.at("prog/varko-broker.exe") == read_file(staged + "varko-broker.exe") &&
           state.at("prog/uninstall.exe") == read_file(staged + "uninstall.exe") &&
           read_file(program_directory() + "/varko-update-helper-2.1.0.exe") ==
               read_file(staged + "varko-broker.exe") &&
           record != state.end() && record->second != old.at("prog/installation/active.json") &&
           // the same directory and version: the same registration
           state.at("hklm") == old.at("hklm");
  }
};

std::string differences(const Snapshot &state, const Snapshot &old) {
  std::string out;
  for (const auto &[key, bytes] : state) {
    auto was = old.find(key);
    if (was == old.end() || was->second != bytes) out += key + " ";
  }
  for (const auto &[key, bytes] : old) {
    if (!state.count(key)) out += "-" + key + " ";
  }
  return out;
}

std::map<std::string, int> count_calls(const std::string &trace) {
  std::map<std::string, int> counts;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto paren = line.find('(');
    if (paren != std::string::npos) ++counts[line.substr(0, paren)];
  }
  return counts;
}

// Kills the deploy at every rename, link and unlink it makes, in turn, and
// recovers; each time the machine must be `old` or pass `is_new`.
void CrashTest::sweep(const std::string &staging, const Snapshot &old,
                      const std::function<bool(const Snapshot &)> &is_new,
                      const std::set<std::string> &compared_apart) {
  const std::vector<std::string> args = {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"};
  auto comparable = [&](Snapshot state) {
    for (const std::string &key : compared_apart) state.erase(key);
    return state;
  };
  const std::string calls = "rename,renameat,renameat2,linkat,unlinkat,unlink";
  const std::string trace = root_.native("deploy.trace");
  auto traced = run(staging, args, CallerKind::kStandard,
                    {"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=" + calls});
  ASSERT_EQ(traced.exit_code, 0) << traced.standard_error;
  ASSERT_TRUE(is_new(snapshot()));
  restore(old);
  ASSERT_EQ(comparable(snapshot()), comparable(old));
  auto counts = count_calls(trace);
  ASSERT_FALSE(counts.empty());

  int killed = 0;
  for (const auto &[call, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      auto cut = run(staging, args, CallerKind::kStandard,
                     {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                      "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
      // Killed (strace ends the same way), or past every point of this kind.
      EXPECT_TRUE(cut.exit_code == -1 || cut.exit_code == 0) << cut.standard_error;
      if (cut.exit_code == -1) ++killed;
      auto recovered = run(staging, {"--recover-installation"});
      EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
      Snapshot state = snapshot();
      EXPECT_TRUE(comparable(state) == comparable(old) || is_new(state))
          << "neither the old nor the new installation: " << differences(comparable(state), comparable(old));
      EXPECT_EQ(tree(installation_directory()).count("transaction.json"), 0u);
      restore(old);
    }
  }
  EXPECT_GT(killed, 5);
}

TEST_F(CrashTest, SigkillAtEachFaultPointOfAnUpgradeThenRecovery) {
  ASSERT_EQ(run(stage("a"), {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"}).exit_code, 0);
  const std::string staging = stage("b", "newer build");
  const Snapshot old = snapshot();
  ASSERT_TRUE(old.count("prog/installation/active.json"));
  sweep(staging, old, [&](const Snapshot &state) { return is_new(state, old); });
}

// A first install: a rollback removes the programs, the service, the record
// and the registration. The credential database that the new service made
// stays with the service's data (only the installation is rolled back).
TEST_F(CrashTest, SigkillAtEachFaultPointOfAFirstInstallThenRecovery) {
  const std::string staging = stage("b");
  ASSERT_EQ(run(staging, {"--recover-installation"}).exit_code, 0);
  const Snapshot old = snapshot();
  ASSERT_FALSE(old.count("prog/varko-broker.exe"));
  sweep(staging, old,
        [&](const Snapshot &state) {
          std::string staged = c("Staging/b/");
          return state.count("apps/varko.exe") &&
                 state.at("apps/varko.exe") == read_file(staged + "varko.exe") &&
                 state.count("prog/varko-broker.exe") &&
                 state.at("prog/varko-broker.exe") == read_file(staged + "varko-broker.exe") &&
                 state.count("prog/uninstall.exe") &&
                 state.at("prog/uninstall.exe") == read_file(staged + "uninstall.exe") &&
                 state.count("prog/installation/active.json") &&
                 state.at("registration") != old.at("registration");
        },
        // A rollback deletes the values it did not find, and leaves their keys.
        {"db", "hklm"});
}

// The third program file cannot be replaced: the deploy rolls back from its
// journal at once and says so in its log line.
TEST_F(CrashTest, AFailedReplacementIsRolledBackByTheDeployItself) {
  ASSERT_EQ(run(stage("a"), {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"}).exit_code, 0);
  const Snapshot old = snapshot();
  auto failed =
      run(stage("b", "newer build"),
          {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install", "11111111-2222-4333-8444-555555555555"},
          CallerKind::kStandard,
          {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e",
           "inject=linkat:error=EIO:when=3"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.standard_error, "无法创建新的程序文件");
  EXPECT_EQ(snapshot(), old);
  EXPECT_EQ(tree(installation_directory()).count("transaction.json"), 0u);
  std::string log;
  for (const auto &[name, bytes] : tree(c("ProgramData/Varko/logs"))) {
    if (name.find("11111111-2222-4333-8444-555555555555") != std::string::npos) log = bytes;
  }
  EXPECT_NE(log.find(" result=\"failure\""), std::string::npos) << log;
  EXPECT_NE(log.find(" rollback=\"succeeded\""), std::string::npos) << log;
}

// The upgrade is complete but its journal cannot be deleted: the deploy says
// so, and a later recovery must finish the cleanup, not undo the upgrade.
TEST_F(CrashTest, AJournalLeftAfterASuccessfulUpgradeIsNotRolledBack) {
  ASSERT_EQ(run(stage("a"), {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"}).exit_code, 0);
  const std::string staging = stage("b", "newer build");
  const std::vector<std::string> args = {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"};
  const Snapshot old = snapshot();
  // The counted run and the failing run start from the same state: both
  // after an upgrade that was undone by putting the files back.
  auto warm = run(staging, args);
  ASSERT_EQ(warm.exit_code, 0) << warm.standard_error;
  restore(old);
  const std::string trace = root_.native("deploy.trace");
  auto counted = run(staging, args, CallerKind::kStandard,
                     {"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=unlinkat,unlink"});
  ASSERT_EQ(counted.exit_code, 0) << counted.standard_error;
  int journal_call = 0, n = 0;
  std::string call;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find('('));
    if (name != "unlinkat" && name != "unlink") continue;
    if (call.empty()) call = name;
    if (name != call) continue;
    ++n;
    if (line.find("\"transaction.json\"") != std::string::npos) journal_call = n;
  }
  ASSERT_GT(journal_call, 0);
  restore(old);
  auto cleanup_failed = run(staging, args, CallerKind::kStandard,
                            {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                             "inject=" + call + ":error=EACCES:when=" + std::to_string(journal_call)});
  EXPECT_EQ(cleanup_failed.standard_error, "升级成功，但恢复材料清理失败，请重试修复安装");
  ASSERT_EQ(tree(installation_directory()).count("transaction.json"), 1u);
  auto recovered = run(staging, {"--recover-installation"});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.standard_error;
  EXPECT_TRUE(is_new(snapshot(), old));
  auto material = tree(installation_directory());
  EXPECT_EQ(material.count("transaction.json") + material.count("rollback-1.bin") +
                material.count("transaction.complete"),
            0u);
}

}  // namespace
}  // namespace installer_test
