// The open a library is given instead of open(2): regular files and
// directories as open(2) would, nothing else ever opened.

#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/system_root.h"

namespace {

TEST(OpenFileOrDirectoryTest, OpensFilesAndDirectoriesAndNothingElse) {
  test_support::TemporarySystemRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root.native("scratch");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir + "/socket").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);

  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {file, O_RDWR, 0},
      {dir, O_RDONLY, 0},
      {dir + "/new", O_RDWR | O_CREAT, 0},
      {file, O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {dir + "/absent", O_RDONLY, ENOENT},
      // A FIFO opened for reading would wait for a writer for good.
      {dir + "/fifo", O_RDONLY, EACCES},
      {dir + "/fifo", O_RDWR | O_CREAT, EACCES},
      {dir + "/null", O_RDWR, EACCES},
      {dir + "/socket", O_RDWR, EACCES},
      {dir + "/link", O_RDWR, EACCES},
      {"/dev/null", O_RDONLY, EACCES},
      {"/dev/urandom", O_RDONLY, 0},
      {"/dev/urandom", O_RDWR, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    errno = 0;
    const int fd = platform::open_file_or_directory(c.path.c_str(), c.flags | O_CLOEXEC, 0600);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0) << errno;
    struct stat by_fd, by_name;
    EXPECT_EQ(::fstat(fd, &by_fd), 0);
    EXPECT_EQ(::stat(c.path.c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, c.flags & O_ACCMODE);
    ::close(fd);
  }
  // What the refusals left in place is untouched; the new file is regular.
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat((dir + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
