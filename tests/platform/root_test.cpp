// The system root: which directories may hold it, its skeleton, and the
// machine identifier that every account SID carries.

#include "platform/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/accounts.h"
#include "support/run_ledger.h"
#include "support/system_root.h"

namespace {

using test_support::TemporarySystemRoot;

// Each case pairs a path with the verdict and a fragment of the message expected from
// check_root_directory. The cases share one base directory, which the first case shows to be
// acceptable by itself, so a refusal of a path below it comes from the one thing that case
// changed.
TEST(SystemRootTest, RefusesDirectoriesOthersCouldChange) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  const std::string base = root.native("candidates");
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);

  struct Case {
    const char *name;
    // A function and not a finished string, so a case's directory, link or file comes into being
    // only when the loop reaches that case.
    std::function<std::string()> make;  // returns the path to check
    bool accepted;
    // Empty for the accepted case: find("") returns 0 on any string, so the check on the message
    // holds there whatever error contains.
    const char *text_part;
  };
  // Made directly in /tmp and set to 0755 below, so the new directory has no loose write bits of
  // its own. The expected message names /tmp, which shows that parents are checked as well as the
  // last component.
  const std::string tmp_dir = test_support::make_noted_directory("/tmp/varko-root-XXXXXX");
  ASSERT_FALSE(tmp_dir.empty());
  const char *tmp_template = tmp_dir.c_str();
  ::chmod(tmp_template, 0755);
  const Case cases[] = {
      {"safe", [&] { return base; }, true, ""},
      {"under sticky /tmp", [&] { return std::string(tmp_template); }, false, "/tmp 可被组或其他用户写入"},
      {"group writable",
       [&] {
         // mkdir filters its mode through the umask, so the chmod that follows is what guarantees
         // 0775. With a umask of 022, mkdir alone could give at most 0755 and the case would test
         // nothing.
         std::string p = base + "/gw";
         ::mkdir(p.c_str(), 0755);
         ::chmod(p.c_str(), 0775);
         return p;
       },
       false, "可被组或其他用户写入"},
      {"owned by nobody",
       [&] {
         std::string p = base + "/nobody";
         ::mkdir(p.c_str(), 0755);
         ::chown(p.c_str(), 65534, 65534);
         return p;
       },
       false, "不是 root 拥有的目录"},
      {"link component",
       [&] {
         // The link points at base, which is accepted under its own name, so the link alone causes
         // the refusal.
         std::string p = base + "/link";
         ::symlink(base.c_str(), p.c_str());
         return p;
       },
       false, "不是 root 拥有的目录"},
      {"relative", [] { return std::string("run/x"); }, false, "绝对路径"},
      {"the file system root", [] { return std::string("/"); }, false, "绝对路径"},
      {"a file",
       [&] {
         // Owned by the creating user with mode 0644, so it has no group or other write bit; it is
         // refused for not being a directory, with the same message as a wrong owner.
         std::string p = base + "/file";
         ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
         return p;
       },
       false, "不是 root 拥有的目录"},
      {"dot-dot", [&] { return base + "/../candidates"; }, false, "规范"},
      {"missing", [&] { return base + "/missing"; }, false, "不存在"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(platform::check_root_directory(c.make(), &error), c.accepted) << error;
    EXPECT_NE(error.find(c.text_part), std::string::npos) << error;
  }
  test_support::remove_noted_directory(tmp_dir);
}

// A refused directory must fail the whole initialization and leave system_root() at the value the
// fixture set, not at the new path or an empty one.
TEST(SystemRootTest, UnsafeVariableKeepsThePreviousRoot) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  const std::string tmp_dir = test_support::make_noted_directory("/tmp/varko-root-XXXXXX");
  ASSERT_FALSE(tmp_dir.empty());
  const char *tmp_template = tmp_dir.c_str();
  ::setenv("VARKO_SYSTEM_ROOT", tmp_template, 1);
  std::string error;
  EXPECT_FALSE(platform::initialize_layer(&error));
  EXPECT_NE(error.find("系统根目录不安全"), std::string::npos) << error;
  EXPECT_EQ(platform::system_root(), root.path());
  test_support::remove_noted_directory(tmp_dir);
}

TEST(SystemRootTest, SkeletonAndMachineIdentifierAreMadeOnce) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  for (const char *dir : {"drives/C/ProgramData", "drives/C/Program Files", "drives/C/Windows",
                          "drives/C/Users", "pipe", "services", "keys", "registry"}) {
    struct stat st;
    // lstat does not follow links, so a symbolic link standing in for one of these directories
    // would fail the S_ISDIR check.
    EXPECT_EQ(::lstat(root.native(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // 022 picks out the write bits of group and others: 0755 & 022 is 0, while 0775 & 022 is 020
    // and would fail.
    EXPECT_EQ(st.st_mode & 022, 0u) << dir;
  }
  struct stat table;
  EXPECT_EQ(::lstat(root.native("accounts").c_str(), &table), 0);
  EXPECT_TRUE(S_ISREG(table.st_mode));
  platform::MachineIdentifier first;
  ASSERT_TRUE(platform::machine_identifier(&first));
  std::string error;
  ASSERT_TRUE(platform::initialize_layer(&error)) << error;
  platform::MachineIdentifier second;
  ASSERT_TRUE(platform::machine_identifier(&second));
  EXPECT_EQ(first.a, second.a);
  EXPECT_EQ(first.b, second.b);
  EXPECT_EQ(first.c, second.c);

  // A damaged identifier is an error, never a reason to make a new one: the
  // SIDs that own stored credentials would change.
  { std::ofstream(root.native("machine-id"), std::ios::trunc) << "1-2-x\n"; }
  // The braces above close the stream, which flushes the damaged text before this start. Starting
  // still succeeds; the damage shows only when the identifier is read.
  ASSERT_TRUE(platform::initialize_layer(&error)) << error;
  platform::MachineIdentifier damaged;
  EXPECT_FALSE(platform::machine_identifier(&damaged));
  // Reading the file back proves that neither the start nor the failed read replaced the damaged
  // text.
  std::ifstream in(root.native("machine-id"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "1-2-x");
}

// Every program start prepares the root. One that finds it whole makes
// nothing in it, not even for a moment: a start killed then would leave the
// file behind.
TEST(SystemRootTest, AStartThatFindsTheSkeletonMakesNothingInIt) {
  TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  // Without IN_NONBLOCK the read below would wait for ever in the good case, where no event
  // arrives.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is added after the fixture has built the skeleton, so only the second start can
  // raise events. It covers direct entries of the root, not those of its subdirectories;
  // IN_MOVED_TO also catches a file renamed into place.
  ASSERT_GE(::inotify_add_watch(watch, root.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::string error;
  ASSERT_TRUE(platform::initialize_layer(&error)) << error;
  alignas(inotify_event) char events[4096];
  const ssize_t read = ::read(watch, events, sizeof events);
  std::string made;
  // With no events read returns -1, so the loop body does not run and made stays empty.
  for (ssize_t at = 0; at < read;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events + at);
    made += std::string(event->len > 0 ? event->name : "?") + " ";
    // Records vary in length: a 16-byte header, then len bytes of padded name. A first record with
    // len 16 puts the next one at offset 32.
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ::close(watch);
  EXPECT_EQ(made, "");
}

}  // namespace
