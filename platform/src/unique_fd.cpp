/*
 * Reads small files whole and creates new ones without exposing partial content, relative to a
 * directory descriptor. write_new_file fills and syncs a temporary file, links it to its final
 * name and then drops the temporary name. A process killed in between leaves the temporary behind,
 * and remove_temporaries_of finds it by the prefix both take from temporary_prefix.
 */
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace platform::detail {

bool read_small_file(int dir_fd, const char *name, std::string *out, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG check then
  // turns it away.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  out->clear();
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Tested before appending, so a file of exactly `limit` bytes passes and `out` never grows
    // beyond that.
    if (out->size() + static_cast<std::size_t>(n) > limit) {
      errno = EFBIG;
      return false;
    }
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

std::string temporary_prefix(const char *name) { return std::string(".") + name + ".new."; }

}  // namespace

bool write_new_file(int dir_fd, const char *name, std::string_view data, unsigned mode) {
  // Written under a temporary name and linked into place, so the final name
  // never shows a half-written file and an existing one is never replaced.
  // Unique per call, so two threads or processes never share one.
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return false;
  std::string temporary = temporary_prefix(name) + std::to_string(nonce);
  UniqueFd fd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) return false;
  // The umask may have removed bits from the mode given to openat; fchmod sets it exactly.
  bool written = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
  std::size_t done = 0;
  while (written && done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the name does, or a power loss could leave the final
  // name on an incomplete file.
  written = written && ::fsync(fd.get()) == 0;
  int saved = errno;
  // Unlike a rename, linkat fails with EEXIST when `name` is already there.
  bool linked = written && ::linkat(dir_fd, temporary.c_str(), dir_fd, name, 0) == 0;
  if (written && !linked) saved = errno;
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  // Only a directory on disk keeps the new name over a power loss.
  bool durable = linked && ::fsync(dir_fd) == 0;
  if (linked && !durable) saved = errno;
  errno = saved;
  return durable;
}

void remove_temporaries_of(int dir_fd, const char *name) {
  std::vector<std::string> names;
  // The handle is given a duplicate, so `dir_fd` itself stays with the caller.
  if (!list_directory(FileHandle(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)), &names)) return;
  const std::string prefix = temporary_prefix(name);
  for (const auto &file : names) {
    if (file.starts_with(prefix)) ::unlinkat(dir_fd, file.c_str(), 0);
  }
}

}  // namespace platform::detail
