#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace platform {
namespace {

// A tool run on the service's behalf starts clean: the service's blocked or
// ignored signals and its open descriptors are not handed down to it.
TEST(RunAndWait, ToolInheritsNoSignalStateOrDescriptor) {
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
    auto code = run_and_wait("/bin/sh", {"-c", c.script}, "/", {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }
  auto signalled = run_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, "/", {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(signalled);
  EXPECT_EQ(*signalled, -1);

  ::close(leaked);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A missing program or working directory is the start's failure, not an
// exit code.
TEST(RunAndWait, FailedStartIsAnError) {
  EXPECT_FALSE(run_and_wait("/nonexistent/tool", {}, "/", {}));
  EXPECT_FALSE(run_and_wait("/bin/true", {}, "/nonexistent-directory", {}));
  EXPECT_FALSE(run_and_wait("true", {}, "/", {}));  // never looked up through PATH
  auto code = run_and_wait("/bin/sh", {"-c", "exit 7"}, "/", {});
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
}

}  // namespace
}  // namespace platform
