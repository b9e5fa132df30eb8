/*
 * Opens, creates, moves, reads, writes and deletes files by Windows path or open handle, reporting
 * failure as false with an error code set. Functions that take a Windows path and change a
 * directory first split it with open_parent, then act on the last name relative to that
 * directory's handle, so later renames higher up cannot redirect them. Those that open existing
 * names inspect the object before handing it out, and results reach the caller only on success.
 * open_file_or_directory differs: it takes a native path and answers like open(2), with a
 * descriptor or -1 and errno.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/root.h"

namespace platform {

namespace {

// Each extra round needs the name to vanish and reappear between two calls, so the limit only
// stops endless racing.
constexpr int kCreationAttempts = 8;

int refuse(int error_number) {
  errno = error_number;
  return -1;
}

// The kernel's random source, read only: it never blocks, and the engine
// seeds its own generator from it.
bool is_random_source(const struct stat &st, int flags) {
  return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 9) && (flags & O_ACCMODE) == O_RDONLY;
}

// Opens what an O_PATH descriptor holds: its /proc entry reaches exactly that
// object, so nothing can be swapped in under the name meanwhile.
int open_held(int held, int flags, int mode) {
  // The type is checked while only an O_PATH descriptor exists, as really opening a FIFO could
  // block and opening a device could have effects. A symbolic link, held as itself through
  // O_NOFOLLOW, is refused here too.
  struct stat st;
  if (::fstat(held, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !is_random_source(st, flags)) return refuse(EACCES);
  // The object exists, so an exclusive creation has already failed, just as open(2) would report
  // it.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return refuse(EEXIST);
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  // O_NOFOLLOW has to go because the /proc entry is itself a link, and O_CREAT because the object
  // exists. Other flags, O_TRUNC among them, take effect in this second open.
  return ::open(self.c_str(), flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), static_cast<mode_t>(mode));
}

}  // namespace

// Looks first and creates second: an existing object goes through open_held, and only a missing
// name with O_CREAT leads to a creation. The caller owns the returned descriptor.
int open_file_or_directory(const char *native_path, int flags, int mode) {
  for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
    const int held = ::open(native_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0) {
      const int fd = open_held(held, flags, mode);
      // close may overwrite errno, which the caller reads when open_held failed.
      const int saved = errno;
      ::close(held);
      errno = saved;
      return fd;
    }
    if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
    // Nothing there: a new file is made exclusively, so it is regular.
    const int fd = ::open(native_path, flags | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    // EEXIST is the final answer only if the caller asked for O_EXCL; otherwise the flag was added
    // here, and the next round opens what has appeared.
    if (fd >= 0 || errno != EEXIST || (flags & O_EXCL) != 0) return fd;
    // Made by someone else meanwhile: look at what it is.
  }
  return refuse(EAGAIN);
}

// O_EXCL makes any existing name a failure, even a dangling link, so the file handed out is new
// and empty.
bool create_new_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  int fd =
      ::openat(parent.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               static_cast<mode_t>(mode));
  if (fd < 0) return fail_with_errno(ErrnoContext::kCreateFile);
  FileHandle file(fd);
  // The mode is exact whatever the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail_with_errno();
  *out = std::move(file);
  return true;
}

// An existing file is emptied but keeps its mode; `mode` serves only a newly made one.
bool create_always_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  // Non-blocking first: a FIFO under the name must not hold the caller.
  int fd = ::openat(parent.native(), name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    static_cast<mode_t>(mode));
  // ENXIO is what a FIFO without a reader gives a non-blocking writer, so it is not translated as
  // a failed creation.
  if (fd < 0) return fail_with_errno(errno == ENXIO ? ErrnoContext::kGeneral : ErrnoContext::kCreateFile);
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  if (!S_ISREG(st.st_mode)) return fail_with(ERROR_ACCESS_DENIED);
  // Truncation waits until the type is known, which is why O_TRUNC is not among the open flags.
  // F_SETFL with 0 drops O_NONBLOCK and leaves the access mode alone.
  if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) return fail_with_errno();
  *out = std::move(file);
  return true;
}

// The rename replaces `to` in one step, so others see the old file or the new one, and it fails
// across file systems. Write-through flushes the two directories, not the file's contents, which
// the caller must flush beforehand. If a flush fails the result is false although the rename has
// happened.
bool move_file_replace(std::string_view from, std::string_view to, bool write_through) {
  FileHandle from_parent, to_parent;
  std::string from_name, to_name;
  if (!open_parent(from, &from_parent, &from_name) || !open_parent(to, &to_parent, &to_name)) return false;
  if (::renameat(from_parent.native(), from_name.c_str(), to_parent.native(), to_name.c_str()) != 0)
    return fail_with_errno();
  if (!write_through) return true;
  return flush_directory(to_parent) && flush_directory(from_parent);
}

// Fails rather than cuts when the file is larger than `limit`; a file of exactly `limit` bytes
// passes.
bool read_whole_file(std::string_view windows_path, std::string *out, std::size_t limit) {
  FileHandle path, file;
  if (!open_path(windows_path, &path) || !reopen(path, false, &file)) return false;
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(file.native(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno();
    if (n == 0) break;
    // data.size() never exceeds `limit`, so the subtraction cannot wrap. With a limit of 100000, a
    // first read of 65536 leaves 34464, and a second read of 40000 is refused.
    if (static_cast<std::size_t>(n) > limit - data.size()) return fail_with(ERROR_NOT_ENOUGH_MEMORY);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  *out = std::move(data);
  return true;
}

// O_TMPFILE without O_EXCL leaves the file linkable later by link_unnamed_file; until then it has
// no name and vanishes when its last descriptor closes.
bool create_unnamed_file(const FileHandle &directory, std::uint32_t mode, FileHandle *out) {
  int fd = ::openat(directory.native(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail_with_errno(ErrnoContext::kCreateFile);
  FileHandle file(fd);
  // The mode is exact whatever the umask: a program keeps its execute bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail_with_errno();
  *out = std::move(file);
  return true;
}

// linkat does not replace an existing name but fails with EEXIST, which replace_with_private
// relies on to notice a rival. AT_SYMLINK_FOLLOW is needed to link the file itself rather than the
// /proc link.
bool link_unnamed_file(const FileHandle &file, const FileHandle &directory, const std::string &name) {
  std::string self = "/proc/self/fd/" + std::to_string(file.native());
  if (::linkat(AT_FDCWD, self.c_str(), directory.native(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return fail_with_errno(ErrnoContext::kCreateFile);
  return true;
}

// An existing `to` is replaced, and nothing is flushed.
bool rename_in_directory(const FileHandle &directory, const std::string &from, const std::string &to) {
  if (::renameat(directory.native(), from.c_str(), directory.native(), to.c_str()) != 0)
    return fail_with_errno();
  return true;
}

bool flush_directory(const FileHandle &directory) {
  // fsync refuses an O_PATH descriptor, so the directory is opened afresh for reading, whatever
  // kind of handle came in.
  int fd = ::openat(directory.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  int synced = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (synced != 0) return fail_with_errno_value(saved);
  return true;
}

// Removes the name only if it still stands for the object in `file`. The open handle keeps the
// inode number from being reused, so equal device and inode numbers mean the same object.
bool delete_entry_of(const FileHandle &directory, const std::string &name, const FileHandle &file) {
  struct stat held, named;
  if (::fstat(file.native(), &held) != 0) return fail_with_errno();
  if (::fstatat(directory.native(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return fail_with(ERROR_ACCESS_DENIED);
  if (::unlinkat(directory.native(), name.c_str(), 0) != 0) return fail_with_errno();
  return true;
}

bool get_file_mode(const FileHandle &file, std::uint32_t *mode) {
  struct stat st;
  if (::fstat(file.native(), &st) != 0) return fail_with_errno();
  *mode = st.st_mode & 0777;
  return true;
}

// Unlike read_whole_file, stops quietly at `limit`. pread leaves the handle's own position
// untouched.
bool read_from_start(const FileHandle &file, std::size_t limit, std::string *out) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - data.size());
    ssize_t n = ::pread(file.native(), buffer, want, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno();
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  *out = std::move(data);
  return true;
}

// One read, repeated only when a signal interrupts it: `*read` may be less than `size`, and is 0
// at the end of the file.
bool read_file_at(const FileHandle &file, std::uint64_t offset, void *buffer, std::size_t size,
                  std::size_t *read) {
  for (;;) {
    const ssize_t n = ::pread(file.native(), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno();
    *read = static_cast<std::size_t>(n);
    return true;
  }
}

// write may take only part of the data, so the loop goes on from where it stopped. After a
// failure, some of the data may already be in the file.
bool write_file(const FileHandle &file, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(file.native(), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno();
    // No progress without an error would otherwise loop for ever.
    if (n == 0) return fail_with_errno_value(EIO);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool flush_file_buffers(const FileHandle &file) {
  if (::fsync(file.native()) != 0) return fail_with_errno();
  return true;
}

bool close_file(FileHandle &file) {
  // The handle gives up the descriptor before close, because Linux frees the number even when
  // close reports an error; closing it again could hit another file.
  const int fd = file.release();
  if (fd < 0) return fail_with(ERROR_INVALID_HANDLE);
  if (::close(fd) != 0) return fail_with_errno();
  return true;
}

bool delete_file(std::string_view windows_path) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  // Flags of 0 make unlinkat refuse directories; a symbolic link is removed itself, not its
  // target.
  if (::unlinkat(parent.native(), name.c_str(), 0) != 0) return fail_with_errno();
  return true;
}

bool remove_empty_directory(std::string_view windows_path) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  if (::unlinkat(parent.native(), name.c_str(), AT_REMOVEDIR) != 0) return fail_with_errno();
  return true;
}

// False also covers a path that could not be opened or queried, so it does not prove absence.
bool path_exists(std::string_view windows_path) {
  FileHandle handle;
  FileInformation info;
  return open_path(windows_path, &handle) && get_file_information(handle, &info);
}

bool get_module_file_name(std::string *native_path) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail_with_errno();
  // readlink cuts silently and adds no terminator, so a full buffer may be a cut path and counts
  // as a failure.
  if (static_cast<std::size_t>(n) >= sizeof buffer) return fail_with(ERROR_INSUFFICIENT_BUFFER);
  native_path->assign(buffer, static_cast<std::size_t>(n));
  return true;
}

// Maps the program's path back below the root's drives directory. With root "/srv/app",
// "/srv/app/drives/c/bin/tool" becomes "c:\bin\tool"; a program outside a single-letter drive
// directory has no Windows path and fails.
bool get_module_windows_path(std::string *windows_path) {
  std::string native;
  if (!get_module_file_name(&native)) return false;
  std::string root = system_root();
  if (root.empty()) return fail_with(ERROR_PATH_NOT_FOUND);
  std::string drives = root + "/drives/";
  if (native.rfind(drives, 0) != 0 || native.size() < drives.size() + 2 || native[drives.size() + 1] != '/')
    return fail_with(ERROR_PATH_NOT_FOUND);
  char drive = native[drives.size()];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')))
    return fail_with(ERROR_PATH_NOT_FOUND);
  std::string text(1, drive);
  text += ":";
  for (char c : std::string_view(native).substr(drives.size() + 1)) text += c == '/' ? '\\' : c;
  *windows_path = std::move(text);
  return true;
}

// Keeps existing contents, and `mode` applies only to a new file, so open_and_lock_private_file
// checks the permissions itself.
bool open_always_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  int fd =
      ::openat(parent.native(), name.c_str(),
               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) return fail_with_errno(errno == ENXIO ? ErrnoContext::kGeneral : ErrnoContext::kCreateFile);
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  // A link count other than 1 means the file has another name too, or has already lost its only
  // one.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail_with(ERROR_ACCESS_DENIED);
  *out = std::move(file);
  return true;
}

// Does not create the file: a missing name is an error. O_APPEND puts each write at the current
// end, even with several writers.
bool open_append_file(std::string_view windows_path, FileHandle *out) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  int fd = ::openat(parent.native(), name.c_str(),
                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail_with_errno();
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_with_errno();
  if (!S_ISREG(st.st_mode)) return fail_with(ERROR_ACCESS_DENIED);
  *out = std::move(file);
  return true;
}

}  // namespace platform
