// Terminating a desktop only while its pid still names the process that the
// scan found.

#include "installation/desktop_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/system_root.h"

namespace {

pid_t sleeper() {
  const pid_t test = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Gone with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test) ::_exit(1);
    ::execl("/bin/sleep", "/bin/sleep", "30", nullptr);
    ::_exit(1);
  }
  return pid;
}

TEST(DesktopShutdownTest, APidThatNamesAnotherProcessIsNotTerminated) {
  pid_t found = sleeper(), other = sleeper();
  ASSERT_GT(found, 0);
  ASSERT_GT(other, 0);
  auto handle = platform::open_process(found);
  ASSERT_TRUE(handle);
  // The scan's handle is of one process; the pid now names another.
  installation::desktop_shutdown::DesktopProcess stale{"/bin/sleep", std::move(*handle),
                                                       static_cast<std::uint32_t>(other)};
  EXPECT_EQ(installation::desktop_shutdown::terminate_if_same_process(stale),
            std::optional<std::uint32_t>(87));
  EXPECT_EQ(::kill(other, 0), 0);  // still there
  auto again = platform::open_process(found);
  ASSERT_TRUE(again);
  installation::desktop_shutdown::DesktopProcess same{"/bin/sleep", std::move(*again),
                                                      static_cast<std::uint32_t>(found)};
  EXPECT_EQ(installation::desktop_shutdown::terminate_if_same_process(same), std::nullopt);
  int status = 0;
  ASSERT_EQ(::waitpid(found, &status, 0), found);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(DesktopShutdownTest, NoDesktopOfTheDirectoriesMeansNoQuestion) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  // Nothing runs from this directory: success at once, even when asking.
  EXPECT_TRUE(installation::desktop_shutdown::close_desktops({"C:\\Nowhere\\Varko"}, true, {}, {100}));
}

}  // namespace
