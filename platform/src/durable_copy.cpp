/*
 * Replaces a target file with a copy of a source so that anyone opening the target's name finds
 * either the old content or the complete new one. The copy is written to a temporary name derived
 * from the target, flushed and closed, then renamed over the target, and the directory is synced
 * so that the rename itself survives a crash. The helpers report failure through errno, which is
 * turned into a Windows code, and 0 means success.
 */
#include "platform/durable_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

// Windows codes for the failures a copy can meet.
std::uint32_t windows_code(int error) {
  switch (error) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case ELOOP:
      return 5;  // ERROR_ACCESS_DENIED
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    default:
      return 29;  // ERROR_WRITE_FAULT
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes early so that a close error can still be reported. Setting the descriptor to -1 keeps
  // the destructor from closing the same number again, which may already belong to another open
  // file.
  int release_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO is stored here and windows_code gives 29
      // rather than the code of some older failure.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the whole content; false with errno set on failure.
bool copy_content(int from, int to) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(to, block.data(), static_cast<std::size_t>(n))) return false;
  }
}

std::string parent_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::uint32_t fill_temporary(const std::string &source, const std::string &temporary,
                             const CopyOwner *owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then rejects it. A symlink as the last path component fails with ELOOP, which is
  // reported as 5.
  Fd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!from.valid()) return windows_code(errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return windows_code(errno);
  if (!S_ISREG(info.st_mode)) return 5;
  Fd to(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return windows_code(errno);
  if (owner != nullptr && ::fchown(to.get(), owner->uid, owner->gid) != 0) return windows_code(errno);
  if (!copy_content(from.get(), to.get())) return windows_code(errno);
  if (::fsync(to.get()) != 0) return windows_code(errno);
  if (to.release_close() != 0) return windows_code(errno);
  return 0;
}

std::uint32_t replace_copy(const std::string &source, const std::string &target, const CopyOwner *owner) {
  const std::string temporary = target + kCopyPendingSuffix;
  // A leftover of an earlier interrupted copy is never a good copy.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return windows_code(errno);
  if (const std::uint32_t code = fill_temporary(source, temporary, owner); code != 0) {
    ::unlink(temporary.c_str());
    return code;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The code is taken before the unlink, which may overwrite errno.
    const std::uint32_t code = windows_code(errno);
    ::unlink(temporary.c_str());
    return code;
  }
  Fd directory(::open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) return windows_code(errno);
  return 0;
}

}  // namespace

std::uint32_t replace_with_copy(const std::string &source, const std::string &target) {
  return replace_copy(source, target, nullptr);
}

std::uint32_t replace_with_copy(const std::string &source, const std::string &target,
                                const CopyOwner &owner) {
  return replace_copy(source, target, &owner);
}

}  // namespace platform
