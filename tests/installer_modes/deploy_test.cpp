// The installer modes end to end: the real binary run from a staging
// directory in a throw-away system root, for callers of every kind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "installer_machine.h"
#include "support/run_program.h"

namespace installer_test {
namespace {

class InstallerModesTest : public InstallerMachine {};

std::string utf16_file_as_utf8(const std::string &native) {
  auto run = test_support::run_program("/usr/bin/iconv", {"-f", "UTF-16", "-t", "UTF-8", native});
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  return run.standard_output;
}

TEST_F(InstallerModesTest, FirstInstallThenLaunchAsTheCaller) {
  std::string staging = stage("first");
  auto installed = run(staging, {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.standard_error;
  EXPECT_EQ(read_file(c("Apps/Varko/varko.exe")), read_file(c("Staging/first/varko.exe")));
  EXPECT_EQ(read_file(program_directory() + "/varko-broker.exe"),
            read_file(c("Staging/first/varko-broker.exe")));
  EXPECT_EQ(read_file(program_directory() + "/uninstall.exe"), read_file(c("Staging/first/uninstall.exe")));
  EXPECT_EQ(read_file(program_directory() + "/varko-update-helper-2.1.0.exe"),
            read_file(c("Staging/first/varko-broker.exe")));
  auto material = tree(installation_directory());
  EXPECT_EQ(material.count("transaction.json") + material.count("rollback-0.bin"), 0u);
  EXPECT_NE(material["active.json"].find("\"directory\": \"C:\\\\Apps\\\\Varko\""), std::string::npos)
      << material["active.json"];
  EXPECT_TRUE(desktop_starts().empty());  // an install does not start the desktop

  auto launched = run(staging, {"--launch-desktop", "{pid}"});
  ASSERT_EQ(launched.exit_code, 0) << launched.standard_error;
  auto starts = wait_for_desktop_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, std::to_string(user_->uid()));
  EXPECT_EQ(starts[0].cwd, c("Apps/Varko"));
  ASSERT_EQ(starts[0].argv.size(), 1u);
  EXPECT_EQ(starts[0].argv[0], c("Apps/Varko/varko.exe"));
  EXPECT_EQ(starts[0].environment["USER"], user_->name());
  EXPECT_EQ(starts[0].environment["DISPLAY"], ":77");
  EXPECT_EQ(starts[0].environment.count("SECRET_OF_CALLER"), 0u);
  EXPECT_EQ(starts[0].environment.count("VARKO_SYSTEM_ROOT"), 0u);
}

TEST_F(InstallerModesTest, CandidatesFileInUtf16) {
  std::string staging = stage("cands");
  auto none = run(staging, {"--desktop-candidates", "{pid}"});
  ASSERT_EQ(none.exit_code, 0) << none.standard_error;
  std::string raw = read_file(c("Staging/cands/candidates.ini"));
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
  std::string text = utf16_file_as_utf8(c("Staging/cands/candidates.ini"));
  EXPECT_EQ(text.substr(text.find("[installation]")).substr(0, 47),
            "[installation]\r\ncount=0\r\nregistered=false\r\ncall");
  EXPECT_NE(text.find("callerMode=standard\r\nsession="), std::string::npos) << text;

  ASSERT_EQ(run(staging, {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"}).exit_code, 0);
  auto listed = run(staging, {"--desktop-candidates", "{pid}"}, CallerKind::kLinkedAdministrator);
  ASSERT_EQ(listed.exit_code, 0) << listed.standard_error;
  text = utf16_file_as_utf8(c("Staging/cands/candidates.ini"));
  EXPECT_NE(text.find("count=1\r\nregistered=true\r\ncallerMode=linkedStandard\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\npath0=C:\\Apps\\Varko\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(InstallerModesTest, CallersOfEachKind) {
  std::string staging = stage("callers");
  struct Case {
    CallerKind kind;
    const char *error;
    const char *code;
  };
  // Sessions are compared before anything else is looked at: only when both
  // are session 0 does that rule speak.
  const Case cases[] = {
      {CallerKind::kSessionZero, "会话 0 不允许执行交互式安装", "caller_session_rejected"},
      {CallerKind::kCallerInSessionZero, "安装调用者不在当前登录会话", "caller_session_rejected"},
      {CallerKind::kInstallerInSessionZero, "安装调用者不在当前登录会话", "caller_session_rejected"},
      {CallerKind::kOtherSession, "安装调用者不在当前登录会话", "caller_session_rejected"},
      {CallerKind::kExited, "原调用进程已退出，请重新启动安装包", "caller_exited"},
  };
  for (const Case &c : cases) {
    for (const char *mode : {"--deploy-desktop", "--launch-desktop", "--desktop-candidates"}) {
      std::vector<std::string> args = {mode};
      if (std::string(mode) == "--deploy-desktop") {
        args = {mode, "C:\\Apps\\Varko", "{pid}", "install"};
      } else {
        args.push_back("{pid}");
      }
      auto refused = run(staging, args, c.kind);
      EXPECT_EQ(refused.exit_code, 1) << mode;
      EXPECT_EQ(refused.standard_error, c.error) << mode;
      std::string result = utf16_file_as_utf8(this->c("Staging/callers/installer-result.ini"));
      EXPECT_NE(result.find(std::string("\r\ncode=") + c.code + "\r\n"), std::string::npos) << result;
      ::unlink(this->c("Staging/callers/installer-result.ini").c_str());
    }
  }
  EXPECT_EQ(::access(installation_directory().c_str(), F_OK), -1);  // a refused caller takes no lock
  auto launched = run(staging, {"--launch-desktop", "{pid}"}, CallerKind::kLinkedAdministrator);
  EXPECT_EQ(launched.standard_error, "尚未安装桌面");
}

// The result file goes only into a staging directory that no other account
// can even read: one that others could look into is one they might have
// prepared.
TEST_F(InstallerModesTest, TheResultFileNeedsAStagingDirectoryForAdministratorsAlone) {
  struct Case {
    mode_t mode;
    bool written;
  };
  const Case cases[] = {{0700, true}, {0750, true}, {0755, false}, {0711, false}, {0770, true}};
  for (const Case &c : cases) {
    std::string name = "mode" + std::to_string(c.mode);
    std::string staging = stage(name, "", c.mode);
    auto refused = run(staging, {"--launch-desktop", "{pid}"});
    EXPECT_EQ(refused.standard_error, "尚未安装桌面");
    std::string result = this->c("Staging/" + name + "/installer-result.ini");
    EXPECT_EQ(::access(result.c_str(), F_OK) == 0, c.written) << std::oct << c.mode;
  }
}

// What is already in the target under the desktop's name decides the text:
// a link, a second name or anything but a program of this product is never
// overwritten.
TEST_F(InstallerModesTest, AnUnusableProgramInTheTargetIsRefusedWithItsOwnText) {
  std::string staging = stage("a");
  const std::string target = c("Apps/Varko"), program = c("Apps/Varko/varko.exe");
  ASSERT_EQ(::mkdir(c("Apps").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_TRUE(make_desktop(c("Apps/real.exe")));
  const char *kLinkText = "安装路径不能包含重解析点、硬链接或类型不匹配的文件";
  const char *kUnknownText = "目录中存在无法识别的同名程序，拒绝覆盖";
  struct Case {
    const char *name;
    std::function<bool()> make;
    const char *error;
  };
  const Case cases[] = {
      {"link to a desktop", [&] { return ::symlink(c("Apps/real.exe").c_str(), program.c_str()) == 0; },
       kLinkText},
      {"link to nothing", [&] { return ::symlink(c("Apps/gone.exe").c_str(), program.c_str()) == 0; },
       kLinkText},
      {"second name of a desktop", [&] { return ::link(c("Apps/real.exe").c_str(), program.c_str()) == 0; },
       kLinkText},
      {"directory", [&] { return ::mkdir(program.c_str(), 0755) == 0; }, kUnknownText},
      {"not a program", [&] { return static_cast<bool>(std::ofstream(program) << "text"); }, kUnknownText},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(c.make()) << c.name;
    auto refused = run(staging, {"--deploy-desktop", "C:\\Apps\\Varko", "{pid}", "install"});
    EXPECT_EQ(refused.standard_error, c.error) << c.name;
    std::filesystem::remove(program);
  }
  EXPECT_EQ(::access((installation_directory() + "/active.json").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace installer_test
