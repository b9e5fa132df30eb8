// Starting a tool and waiting for it, both ways the program does it: from a
// path (run_and_wait, the service tool) and from a file it holds open
// (run_program_image, the verified update installer). Each case runs
// through both, since they must start a tool alike and report its end by
// one rule.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/program_image.h"
#include "support/system_root.h"

namespace platform {
namespace {

using Start = std::function<Win32Result<std::uint32_t>(const std::vector<std::string> &arguments)>;

struct Starter {
  const char *name;
  Start run;  // /bin/sh with the arguments, in a directory that exists
};

// /bin/sh both ways; the open handle stays valid for the whole test.
std::vector<Starter> starters(const FileHandle &shell) {
  return {
      {"from its path",
       [](const std::vector<std::string> &arguments) {
         return run_and_wait("/bin/sh", arguments, "/", {"PATH=/usr/bin:/bin"});
       }},
      {"from the open file",
       [&shell](const std::vector<std::string> &arguments) {
         return run_program_image(shell, "sh", arguments, "C:\\");
       }},
  };
}

class ToolStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    shell_ = FileHandle(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(shell_.valid());
  }

  // Runs `sh -c script` both ways; each must end with `code`.
  void expect_exit_code(const std::string &script, std::uint32_t code) {
    for (const auto &starter : starters(shell_)) {
      SCOPED_TRACE(starter.name);
      auto ended = starter.run({"-c", script});
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_EQ(*ended, code);
    }
  }

  test_support::TemporarySystemRoot root_;  // the image's working directory lives under it
  FileHandle shell_;
};

// A tool run on the service's behalf starts clean: the caller's blocked or
// ignored signals and its open descriptors are not handed down to it.
TEST_F(ToolStart, ToolInheritsNoSignalStateOrDescriptor) {
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  struct sigaction ignore {
  }, saved_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);

  struct Case {
    const char *what;
    std::string script;  // exits 0 when the tool saw what it should
  } cases[] = {
      // Read by grep itself, which the shell execs without forking: the
      // shell's own mask changes while it waits for a child.
      {"no signal blocked", "exec grep -Eq '^SigBlk:[[:space:]]*0+$' /proc/self/status"},
      {"no signal ignored", "exec grep -Eq '^SigIgn:[[:space:]]*0+$' /proc/self/status"},
      {"no descriptor beyond the standard streams", "test ! -e /proc/$$/fd/" + std::to_string(leaked)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_exit_code(c.script, 0);
  }

  ::close(leaked);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The tool's own exit code, and 128 + N for a tool that signal N ended,
// whichever way it was started.
TEST_F(ToolStart, ExitCodeAndSignalDeathReadAlike) {
  struct Case {
    const char *script;
    std::uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    expect_exit_code(c.script, c.code);
  }
}

// A program that cannot be started, or a working directory that is not
// there, is the start's failure, not an exit code.
TEST_F(ToolStart, FailedStartIsAnError) {
  EXPECT_FALSE(run_and_wait("/nonexistent/tool", {}, "/", {}));
  EXPECT_FALSE(run_and_wait("/bin/true", {}, "/nonexistent-directory", {}));
  EXPECT_FALSE(run_and_wait("true", {}, "/", {}));  // never looked up through PATH

  EXPECT_FALSE(run_program_image(shell_, "sh", {"-c", "exit 0"}, "C:\\missing"));
  // A file that nobody may execute, root included.
  const std::string path = root_.native("plain.txt");
  FileHandle text(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(text.valid());
  ASSERT_EQ(::write(text.native(), "#!/bin/sh\n", 10), 10);
  auto refused = run_program_image(text, "plain", {}, "C:\\");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace platform
