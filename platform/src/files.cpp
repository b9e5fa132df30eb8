#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace platform {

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

bool write_file(const FileHandle &file, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::write(file.native(), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno();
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

bool delete_file(std::string_view windows_path) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  if (::unlinkat(parent.native(), name.c_str(), 0) != 0) return fail_with_errno();
  return true;
}

bool path_exists(std::string_view windows_path) {
  FileHandle handle;
  FileInformation info;
  return open_path(windows_path, &handle) && get_file_information(handle, &info);
}

bool get_module_file_name(std::string *native_path) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail_with_errno();
  if (static_cast<std::size_t>(n) >= sizeof buffer) return fail_with(ERROR_INSUFFICIENT_BUFFER);
  native_path->assign(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace platform
