// Program files inside a pinned install directory: links anywhere in the
// path, files swapped or renamed by someone else while the lock is held,
// and replacements that a SIGKILL interrupts.

#include "installation/install_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "support/system_root.h"

namespace {

using namespace installation::files;

// The helpers take paths relative to drive C and reach the files natively, behind the back of the
// code under test. The exception is entries, which goes through the platform layer and so takes
// backslashes.
class InstallFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string native(const std::string &relative) { return root_.native("drives/C/" + relative); }
  // A missing file reads as an empty text here, so a test that expects absence has to ask for it
  // in another way.
  std::string read(const std::string &relative) {
    std::ifstream in(native(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write(const std::string &relative, const std::string &content) {
    std::ofstream(native(relative), std::ios::binary) << content;
  }
  // Entries of a directory, sorted.
  std::vector<std::string> entries(const std::string &relative) {
    platform::FileHandle dir;
    std::vector<std::string> names;
    // EXPECT is used because ASSERT returns without a value and can't stand in a function that
    // returns one.
    EXPECT_TRUE(platform::open_path("C:\\" + relative, &dir));
    EXPECT_TRUE(platform::list_directory(dir, &names));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Makes one level after the other: "Apps/Varko" makes Apps and then Apps/Varko. A level that
  // already exists is passed over, so calls may overlap.
  void make_dirs(const std::string &relative) {
    std::string path;
    std::stringstream parts(relative);
    std::string part;
    while (std::getline(parts, part, '/')) {
      path += (path.empty() ? "" : "/") + part;
      ::mkdir(native(path).c_str(), 0755);
    }
  }

  test_support::TemporarySystemRoot root_;
};

TEST_F(InstallFilesTest, PinsTheDirectoryWithAMarkerWhileLocked) {
  // Without permission to create, a missing directory is an error; 0xc0000034 is the Windows
  // status for a name that isn't found.
  auto missing = lock_install_directory("C:\\Apps\\Varko", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "无法锁定安装目录项（NTSTATUS 0xc0000034）");
  {
    // The inner block sets the lifetime of both locks. Their markers go when the locks are
    // destroyed, which the check after the block relies on.
    auto lock = lock_install_directory("C:\\Apps\\Varko", true);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    auto names = entries("Apps\\Varko");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".varko-directory-lock-"));
    // Locks of the same directory do not exclude each other.
    auto second = lock_install_directory("c:/apps/varko", false);
    // Another spelling of the path leads to the same directory, and each lock adds a marker of its
    // own, hence two entries.
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(entries("Apps\\Varko").size(), 2u);
  }
  EXPECT_TRUE(entries("Apps\\Varko").empty());

  // A plain file stands where a directory is needed; 0xc0000103 is the Windows status for
  // something that isn't a directory.
  write("Apps/file", "x");
  EXPECT_EQ(lock_install_directory("C:\\Apps\\file\\x", true).error(),
            "无法锁定安装目录项（NTSTATUS 0xc0000103）");
  // Locking applies the install path rules too, so a caller can't get a lock on a protected
  // directory by leaving out the validation.
  EXPECT_EQ(lock_install_directory("C:\\Windows\\x", true).error(),
            "不能安装到系统、用户根目录或受保护服务数据目录");
}

TEST_F(InstallFilesTest, RefusesALinkAnywhereInThePath) {
  make_dirs("Real/Varko");
  ASSERT_EQ(::symlink(native("Real").c_str(), native("Linked").c_str()), 0);
  ASSERT_EQ(::symlink(native("Real/Varko").c_str(), native("Real/Last").c_str()), 0);
  // The link is in the middle of the path, at its end, and above a directory that would still have
  // to be created. All three are tried with creation allowed, the case in which following a link
  // would leave something behind.
  for (const char *path : {"C:\\Linked\\Varko", "C:\\Real\\Last", "C:\\Linked\\New"}) {
    SCOPED_TRACE(path);
    auto lock = lock_install_directory(path, true);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), kReparseOrTypeText);
  }
  // Nothing was made behind the link.
  EXPECT_EQ(::access(native("Real/New").c_str(), F_OK), -1);
  EXPECT_TRUE(entries("Real\\Varko").empty());
}

TEST_F(InstallFilesTest, OpensOnlyPlainProgramFiles) {
  make_dirs("Apps");
  write("Apps/varko.exe", "old desktop");
  write("Apps/other", "x");
  // A second hard link means that writing to the program would change a file under another name as
  // well, so a link count above one is refused.
  ASSERT_EQ(::link(native("Apps/other").c_str(), native("Apps/uninstall.exe").c_str()), 0);
  // Opening a FIFO for reading would wait for a writer, so its type has to be known before any
  // such open.
  ASSERT_EQ(::mkfifo(native("Apps/varko-broker.exe").c_str(), 0600), 0);
  auto lock = lock_install_directory("C:\\Apps", false);
  ASSERT_TRUE(lock.has_value());

  auto desktop = open_install_file(*lock, "varko.exe", false);
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  EXPECT_TRUE(desktop->existed());
  EXPECT_EQ(*read_old_program(*desktop), "old desktop");
  // The content is 11 bytes long: a limit of 10 refuses it and a limit of 11 accepts it, so the
  // limit itself is still allowed.
  EXPECT_EQ(read_old_program(*desktop, 10).error(), "旧程序超过允许大小");
  EXPECT_EQ(*read_old_program(*desktop, 11), "old desktop");
  for (const char *name : {"uninstall.exe", "varko-broker.exe"}) {  // second link; FIFO, never opened
    SCOPED_TRACE(name);
    EXPECT_EQ(open_install_file(*lock, name, true).error(), kReparseOrTypeText);
  }
  // Names must match the registered ones exactly: wrong case, an existing file that isn't
  // registered, a trailing blank and an empty name are all refused before the type of the file
  // matters.
  for (const char *name : {"Varko.exe", "other", "varko.exe ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open_install_file(*lock, name, false).error(), "未登记的安装文件");
  }
  ::unlink(native("Apps/varko-broker.exe").c_str());
  // The same registered name is now tried as a directory and then as a symbolic link; both get the
  // error for a wrong type.
  ASSERT_EQ(::mkdir(native("Apps/varko-broker.exe").c_str(), 0755), 0);
  EXPECT_EQ(open_install_file(*lock, "varko-broker.exe", false).error(), kReparseOrTypeText);
  ::rmdir(native("Apps/varko-broker.exe").c_str());
  ASSERT_EQ(::symlink(native("Apps/other").c_str(), native("Apps/varko-broker.exe").c_str()), 0);
  EXPECT_EQ(open_install_file(*lock, "varko-broker.exe", false).error(), kReparseOrTypeText);

  // Deleting needs the delete access asked for at the open.
  EXPECT_EQ(delete_install_file(*desktop).error(), "无法删除已登记程序文件");
  auto deletable = open_install_file(*lock, "varko.exe", true);
  ASSERT_TRUE(delete_install_file(*deletable).has_value());
  EXPECT_EQ(::access(native("Apps/varko.exe").c_str(), F_OK), -1);
}

TEST_F(InstallFilesTest, AnAbsentFileReadsEmptyDeletesAndIsCreatedExecutable) {
  make_dirs("Apps");
  auto lock = lock_install_directory("C:\\Apps", false);
  auto absent = open_install_file(*lock, "uninstall.exe", true);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->existed());
  // An absent file reads as an empty text and deletes with success, so callers need no separate
  // path for a first installation. Only existed() tells it from an empty file.
  EXPECT_EQ(*read_old_program(*absent), "");
  EXPECT_TRUE(delete_install_file(*absent).has_value());
  ASSERT_TRUE(replace_program_file(*absent, "new").has_value());
  EXPECT_EQ(read("Apps/uninstall.exe"), "new");
  // After the replacement the same object stands for the new file, so it can be read again without
  // another open.
  EXPECT_EQ(*read_old_program(*absent), "new");
  struct stat st;
  ASSERT_EQ(::stat(native("Apps/uninstall.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallFilesTest, AReplacedProgramKeepsItsModeAndNoTemporaryFile) {
  make_dirs("Apps");
  write("Apps/varko-broker.exe", "old");
  ::chmod(native("Apps/varko-broker.exe").c_str(), 0750);
  auto lock = lock_install_directory("C:\\Apps", false);
  auto broker = open_install_file(*lock, "varko-broker.exe", false);
  ASSERT_TRUE(replace_program_file(*broker, "new broker").has_value());
  EXPECT_EQ(read("Apps/varko-broker.exe"), "new broker");
  struct stat st;
  ASSERT_EQ(::stat(native("Apps/varko-broker.exe").c_str(), &st), 0);
  // The mode 0750 differs from the 0755 given to a new file, so this shows that the mode was taken
  // from the old program.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto names = entries("Apps");
  // The lock is still held, so its marker is the one name that may start with a dot; a second
  // would be a leftover temporary file.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string &n) { return n[0] == '.'; }), 1);
}

// The name was given to a directory after the open: deleting refuses, and
// a replacement fails its rename, keeps nothing temporary, and leaves the
// file without a handle.
TEST_F(InstallFilesTest, AFileSwappedForADirectoryUnderTheLock) {
  make_dirs("Apps");
  write("Apps/varko.exe", "old");
  auto lock = lock_install_directory("C:\\Apps", false);
  auto desktop = open_install_file(*lock, "varko.exe", true);
  ASSERT_TRUE(desktop.has_value());
  ASSERT_EQ(::rename(native("Apps/varko.exe").c_str(), native("Apps/moved").c_str()), 0);
  ASSERT_EQ(::mkdir(native("Apps/varko.exe").c_str(), 0755), 0);
  // Deleting looks at what the name stands for now and doesn't rely on the handle alone, which
  // still refers to the file that was moved away.
  EXPECT_EQ(delete_install_file(*desktop).error(), kReparseOrTypeText);
  auto replaced = replace_program_file(*desktop, "new");
  ASSERT_FALSE(replaced.has_value());
  // 267 is the Windows error for an invalid directory name: a file can't be renamed over a
  // directory.
  EXPECT_EQ(replaced.error(), "程序文件原子替换失败（Windows 错误 267），请保留恢复材料并重试");
  // The failed replacement has given up the handle, so later calls on this object report a closed
  // file instead of working on an uncertain one.
  EXPECT_FALSE(desktop->has_handle());
  EXPECT_EQ(read_old_program(*desktop).error(), "目标文件已经关闭");
  EXPECT_EQ(delete_install_file(*desktop).error(), "目标文件已经关闭");
  auto names = entries("Apps");
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string &n) { return n.starts_with(".varko-install-"); }),
            0);
  // The file that was first opened keeps its content under its new name.
  EXPECT_EQ(read("Apps/moved"), "old");
}

TEST_F(InstallFilesTest, AnOutsideRenameLeavesTheWritesInThePinnedDirectory) {
  make_dirs("Apps/Varko");
  auto lock = lock_install_directory("C:\\Apps\\Varko", false);
  ASSERT_TRUE(lock.has_value());
  // Renaming the parent carries the locked directory along, although its path text now leads
  // elsewhere.
  ASSERT_EQ(::rename(native("Apps").c_str(), native("Moved").c_str()), 0);
  make_dirs("Apps/Varko");  // a look-alike where the path now leads
  auto desktop = open_install_file(*lock, "varko.exe", false);
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  ASSERT_TRUE(replace_program_file(*desktop, "pinned").has_value());
  // The write follows the directory that was opened, not the path; resolving the path again would
  // have written into the look-alike.
  EXPECT_EQ(read("Moved/Varko/varko.exe"), "pinned");
  EXPECT_TRUE(entries("Apps\\Varko").empty());
}

// A replacement killed at any moment leaves the old or the new content under
// the name and no temporary file; the dead installer's lock marker goes with
// the next lock.
TEST_F(InstallFilesTest, SigkillDuringAReplaceLeavesOldOrNew) {
  make_dirs("Apps");
  // At 8 MiB a write takes long enough for the kill to land inside it. Each content repeats one
  // letter, so a short or mixed file equals neither.
  const std::string first(8 << 20, 'a'), second(8 << 20, 'b');
  write("Apps/varko.exe", first);
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto lock = lock_install_directory("C:\\Apps", false);
      if (!lock) ::_exit(2);
      // The child replaces the file without end and is stopped only by the kill. Its exits with 2
      // or 3 mean a failed lock or replacement, and the check for death by signal below catches
      // them.
      for (int i = 0;; ++i) {
        auto file = open_install_file(*lock, "varko.exe", false);
        // Even steps write the second content, so the very first replacement already changes the
        // file.
        if (!file || !replace_program_file(*file, i % 2 ? first : second)) ::_exit(3);
        // The signal comes after round + 1 replacements, so the three rounds kill the child at
        // different points of its loop.
        if (i == round) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child is replacing files. The parent has closed its own write end, so if the
    // child dies early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string content = read("Apps/varko.exe");
    EXPECT_TRUE(content == first || content == second) << "size " << content.size();
    // Only the temporary files are ruled out here; the killed child couldn't remove its lock
    // marker, which may still be there.
    for (const std::string &name : entries("Apps")) EXPECT_FALSE(name.starts_with(".varko-install-")) << name;
  }
  { auto lock = lock_install_directory("C:\\Apps", false); }
  // The lock taken and released just above has cleared the markers of all three killed children as
  // well as its own.
  EXPECT_EQ(entries("Apps"), std::vector<std::string>{"varko.exe"});
}

}  // namespace
