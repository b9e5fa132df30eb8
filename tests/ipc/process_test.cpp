/*
 * Starts real programs under a service account and checks what they receive, how a failed start is
 * reported, and what can be learned about a process afterwards. A SpawnRequest describes the
 * program, account, directory and environment; spawn_as_user returns a process handle or a Win32
 * error code. The other calls take that handle to wait, inspect or terminate. Switching accounts
 * needs root, and facts about a process must be read before it is terminated.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ipc_fixtures.h"

namespace {

using test_support::IpcTestRoot;

constexpr int kExitWaitMs = 5000;

// The script travels as a single argument after -c, so the shell alone splits it. The program path
// is absolute because the spawn refuses relative ones.
platform::SpawnRequest shell_request(const std::string &script, const platform::AccountSpec &account) {
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", script};
  request.account = account;
  return request;
}

// A newline at the end of the text adds no empty last line, while empty lines in between are kept,
// so indexes match the order of output.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessSpawn, RunsAsTheAccountInACleanSessionAndEnvironment) {
  IpcTestRoot root;
  platform::AccountSpec account = test_support::ipc_service_account();
  account.groups = {65011, 65012};
  account.home = "/nonexistent-home";
  // Owned by the account, since the shell writes its report there after it has given up root.
  auto out = root.owned_dir("out", account.uid);

  ::setenv("VARKO_IPC_KEPT", "kept", 1);
  ::setenv("VARKO_IPC_DROPPED", "dropped", 1);
  // A descriptor the caller holds open must not reach the program.
  int leaked = ::dup(STDERR_FILENO);
  auto request = shell_request(
      "{ id -u; id -g; id -G; pwd; ps -o sid= -p $$; echo $(ls /proc/self/fd); env | sort; } > " +
          (out / "report").string(),
      account);
  request.working_directory = "/tmp";
  // One name is set and must arrive, the other is not set and must leave no entry.
  // VARKO_IPC_DROPPED is set but not named here, so it must not appear.
  request.inherit = {"VARKO_IPC_KEPT", "VARKO_IPC_ABSENT"};
  request.extra = {"VARKO_SYSTEM_ROOT=" + root.path().string(), "PATH=/usr/bin:/bin"};
  // A descriptor made by dup has no close-on-exec flag, so it stays out of the program only if the
  // spawn itself sees to that. It is closed here only after the spawn, so that it is open at the
  // moment that matters.
  auto child = platform::spawn_as_user(request);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(platform::wait_process_exit(*child, kExitWaitMs));

  auto lines = lines_of(test_support::read_text_file(out / "report"));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "65010");
  EXPECT_EQ(lines[1], "65010");
  EXPECT_EQ(lines[2], "65010 65011 65012");
  EXPECT_EQ(lines[3], "/tmp");
  // The shell leads its own session: the session id is the pid the
  // spawn returned.
  EXPECT_EQ(std::stoi(lines[4]), child->pid());
  // What a program of the account holds: stdin, stdout, stderr and the
  // descriptor of the listing itself.
  EXPECT_EQ(lines[5], "0 1 2 3");
  std::vector<std::string> environment;
  for (std::size_t i = 6; i < lines.size(); ++i) {
    auto name = lines[i].substr(0, lines[i].find('='));
    // The shell sets these variables itself, so they say nothing about what the spawn passed on.
    if (name != "PWD" && name != "SHLVL" && name != "_" && name != "OLDPWD") environment.push_back(lines[i]);
  }
  // In the order that sort gives, because comparing vectors depends on order.
  std::vector<std::string> expected = {
      "HOME=/nonexistent-home",
      "LOGNAME=NT SERVICE\\VarkoBroker",
      "PATH=/usr/bin:/bin",
      "SHELL=/bin/sh",
      "USER=NT SERVICE\\VarkoBroker",
      "VARKO_IPC_KEPT=kept",
      "VARKO_SYSTEM_ROOT=" + root.path().string(),
  };
  EXPECT_EQ(environment, expected);
}

TEST(ProcessSpawn, ReportsTheFailingStepThroughTheExecPipe) {
  IpcTestRoot root;
  auto not_executable = root.path() / "plain-file";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  ::chmod(not_executable.c_str(), 0644);
  auto not_a_program = root.path() / "garbage";
  { std::ofstream(not_a_program) << "neither ELF nor script\n"; }
  ::chmod(not_a_program.c_str(), 0755);

  // Each row breaks one thing and leaves the rest usable. The garbage file has its execute right,
  // so it fails on its format and not on access. "bin/true" could resolve from "/", so it is
  // refused for being relative. A missing program and a missing directory share a code; only the
  // label tells them apart.
  struct Case {
    const char *what;
    std::filesystem::path program;
    std::filesystem::path directory;
    std::uint32_t code;
  } cases[] = {
      {"missing program", root.path() / "no-such-program", "/", platform::ERROR_FILE_NOT_FOUND},
      {"program without execute right", not_executable, "/", platform::ERROR_ACCESS_DENIED},
      {"executable file that is no program", not_a_program, "/", platform::ERROR_BAD_EXE_FORMAT},
      {"missing working directory", "/bin/true", root.path() / "no-such-dir", platform::ERROR_FILE_NOT_FOUND},
      {"relative program path", "bin/true", "/", platform::ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    platform::SpawnRequest request;
    request.program = c.program;
    request.account = test_support::ipc_service_account();
    request.working_directory = c.directory;
    auto child = platform::spawn_as_user(request);
    ASSERT_FALSE(child) << c.what;
    EXPECT_EQ(child.error(), c.code) << c.what;
  }
}

TEST(ProcessSpawn, ParentRefusalStopsTheChildBeforeItRuns) {
  IpcTestRoot root;
  auto out = root.owned_dir("out", test_support::ipc_service_account().uid);
  auto request = shell_request("touch " + (out / "ran").string(), test_support::ipc_service_account());
  pid_t seen = 0;
  // The callback runs while the child exists but has not yet started its program, and the error it
  // returns becomes the result of the spawn. The pid it records shows that there was a child to
  // stop, so the missing file below is not just a spawn that failed earlier.
  request.before_exec = [&](const platform::ProcessHandle &child) -> platform::Win32Result<void> {
    seen = child.pid();
    return platform::win32_error(platform::ERROR_ACCESS_DENIED);
  };
  auto child = platform::spawn_as_user(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), platform::ERROR_ACCESS_DENIED);
  EXPECT_GT(seen, 0);
  EXPECT_FALSE(std::filesystem::exists(out / "ran"));
}

TEST(ProcessTable, ImagePathOfAReplacedProgramAndTermination) {
  IpcTestRoot root;
  auto program = root.path() / "sleeper";
  // A private copy, so that the file can be removed while the program runs. Linux then adds "
  // (deleted)" to the link in /proc, which the image path must not show.
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  platform::SpawnRequest request;
  request.program = program;
  request.arguments = {"30"};
  request.account = test_support::ipc_service_account();
  auto child = platform::spawn_as_user(request);
  ASSERT_TRUE(child) << child.error();
  std::filesystem::remove(program);

  auto image = platform::process_image_path(*child);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, program);  // without the " (deleted)" mark
  auto uids = platform::process_uids(*child);
  ASSERT_TRUE(uids);
  EXPECT_EQ(uids->effective, 65010u);

  auto listed = platform::enumerate_processes();
  // The list covers other processes too, so the entry is found by pid.
  auto entry =
      std::find_if(listed.begin(), listed.end(), [&](const auto &e) { return e.pid == child->pid(); });
  ASSERT_NE(entry, listed.end());
  EXPECT_EQ(entry->image, program);

  auto start = platform::process_start_time(*child);
  ASSERT_TRUE(start);
  // The start time read through the handle and the one read by bare pid must agree, as a pid alone
  // can be reused by a later process.
  EXPECT_EQ(*start, *platform::process_start_time(child->pid()));

  EXPECT_TRUE(platform::process_alive(*child));
  // Termination takes effect only after a moment, so the wait has to come before the checks that
  // the process is gone.
  ASSERT_TRUE(platform::terminate_process(*child));
  EXPECT_TRUE(platform::wait_process_exit(*child, kExitWaitMs));
  EXPECT_FALSE(platform::process_alive(*child));
  // Facts about a process that has gone are refused, even while its pid
  // still resolves in /proc.
  EXPECT_FALSE(platform::process_start_time(*child));
  EXPECT_FALSE(platform::process_image_path(*child));
}

// For kill, 0 means the caller's process group and -1 every process it may signal, so neither may
// pass as a single process. The test's own pid shows that a real one does open.
TEST(ProcessTable, OpenRefusesImpossiblePids) {
  EXPECT_FALSE(platform::open_process(0));
  EXPECT_FALSE(platform::open_process(-1));
  auto self = platform::open_process(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*platform::process_image_path(*self), std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
