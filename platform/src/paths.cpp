/*
 * Resolves Windows-style paths to descriptors below one directory per drive, and does directory,
 * metadata and marker-file work on them. parse_windows_path reduces the text to a drive letter and
 * segments; open_drive and walk_to_parent then descend one segment at a time, each step relative
 * to the descriptor before it, while match_segment finds the stored spelling. Lookups mostly yield
 * path-only descriptors owned by a FileHandle, and reopen turns one into a descriptor for reading
 * or writing. Most functions return false after setting an error, but open_directory_entry returns
 * a status, with 0 for success.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/root.h"
#include "unicode.h"
#include "unique_fd.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform {
namespace {

// With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so callers can
// recognise it by its type. Such a descriptor names an object and cannot read or write it.
constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool valid_segment(std::string_view segment) {
  for (unsigned char c : segment) {
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
      return false;
  }
  // Text that cannot be converted to UTF-16 is refused as well. Separators need no test here,
  // because parse_windows_path has already split on them.
  return detail::utf8_to_utf16(segment).has_value();
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Finds the stored name of `segment` in the directory: the exact name when it
// exists, else the one entry equal to it without regard to case. ENOENT when
// there is none, ENOTUNIQ when there are several.
bool match_segment(int dir_fd, const std::string &segment, std::string *name) {
  struct stat st;
  // An exact name wins even when others differ only in case. With "Readme" and "README" stored,
  // either spelling finds its own file, while "readme" ends in ENOTUNIQ.
  if (::fstatat(dir_fd, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *name = segment;
    return true;
  }
  if (errno != ENOENT) return false;
  auto wanted = detail::fold_case(segment);
  // The given descriptor may be path-only and so unfit for listing. Opening "." through it gives a
  // readable one, which closedir later closes.
  int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR *dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return false;
  }
  int matches = 0;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    auto folded = detail::fold_case(candidate);
    if (folded && wanted && *folded == *wanted) {
      *name = candidate;
      ++matches;
    }
  }
  ::closedir(dir);
  // Set after closedir, which may change errno itself. Callers tell the two cases apart by this
  // value, and on ENOTUNIQ `name` holds just the last match found.
  errno = matches == 0 ? ENOENT : ENOTUNIQ;
  return matches == 1;
}

bool open_drive(char drive, detail::UniqueFd *out) {
  std::string root = system_root();
  if (root.empty()) return fail_with(ERROR_PATH_NOT_FOUND);
  std::string drive_dir = root + "/drives/" + std::string(1, drive);
  out->reset(::open(drive_dir.c_str(), kPathFlags | O_DIRECTORY));
  if (!out->valid()) return fail_with(ERROR_PATH_NOT_FOUND);
  return true;
}

// Must run straight after a failed match_segment, while errno is still its own. A missing segment
// in the middle means the path was not found, a missing last one that the file was not.
bool fail_lookup(bool last_segment) {
  if (errno == ENOTUNIQ) return fail_with(ERROR_INVALID_NAME);
  if (errno == ENOENT) return fail_with(last_segment ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  return fail_with_errno();
}

// Walks to the directory that holds the last segment, refusing links on the
// way. With `keep_missing_last`, a last segment that does not exist is not an
// error and comes back as given.
bool walk_to_parent(const WindowsPath &path, detail::UniqueFd *dir, std::string *last,
                    bool keep_missing_last) {
  if (!open_drive(path.drive, dir)) return false;
  // For "C:\a\b\c" this walks a and b and leaves c. The test is written as i + 1 < size because
  // size - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < path.segments.size(); ++i) {
    std::string name;
    if (!match_segment(dir->get(), path.segments[i], &name)) return fail_lookup(false);
    detail::UniqueFd next(::openat(dir->get(), name.c_str(), kPathFlags));
    if (!next.valid()) return fail_with_errno();
    struct stat st;
    // The type is read from the descriptor just opened and not from the name, so the object tested
    // is the very one the walk goes on from.
    if (::fstat(next.get(), &st) != 0) return fail_with_errno();
    if (S_ISLNK(st.st_mode)) return fail_with(ERROR_CANT_RESOLVE_FILENAME);
    if (!S_ISDIR(st.st_mode)) return fail_with(ERROR_PATH_NOT_FOUND);
    *dir = std::move(next);
  }
  if (path.segments.empty()) return fail_with(ERROR_INVALID_NAME);
  if (match_segment(dir->get(), path.segments.back(), last)) return true;
  if (keep_missing_last && errno == ENOENT) {
    *last = path.segments.back();
    return true;
  }
  return fail_lookup(true);
}

}  // namespace

FileHandle::FileHandle(FileHandle &&other) noexcept : fd_(other.release()) {}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept {
  // Without this test, moving a handle onto itself would close the descriptor and then keep its
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands ownership to the caller, who must close the descriptor. The -1 left behind keeps the
// destructor from closing it too.
int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

DriveType get_drive_type(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return DriveType::kNoRootDir;
  detail::UniqueFd drive;
  if (!open_drive(letter, &drive)) return DriveType::kNoRootDir;
  std::string table;
  std::string root = system_root();
  if (!detail::read_small_file(AT_FDCWD, (root + "/drive-types").c_str(), &table, 4096))
    return DriveType::kFixed;
  static constexpr std::pair<std::string_view, DriveType> kNames[] = {
      {"removable", DriveType::kRemovable}, {"fixed", DriveType::kFixed},     {"remote", DriveType::kRemote},
      {"cdrom", DriveType::kCdrom},         {"ramdisk", DriveType::kRamdisk},
  };
  std::size_t pos = 0;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + pos, end - pos);
    pos = end + 1;
    // A line reads like "D cdrom": an upper-case letter, one space, then the type. The first line
    // for the letter decides, and an unlisted word gives kUnknown. A drive without a line, or a
    // missing table, counts as fixed.
    if (line.size() < 3 || line[0] != letter || line[1] != ' ') continue;
    for (const auto &[name, type] : kNames) {
      if (line.substr(2) == name) return type;
    }
    return DriveType::kUnknown;
  }
  return DriveType::kFixed;
}

std::string_view known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProgramData:
      return "C:\\ProgramData";
    case KnownFolder::kProgramFiles:
      return "C:\\Program Files";
    case KnownFolder::kWindows:
      return "C:\\Windows";
    case KnownFolder::kUsers:
      break;
  }
  return "C:\\Users";
}

std::string user_profile_path(std::string_view account_name) {
  return std::string(known_folder_path(KnownFolder::kUsers)) + "\\" + std::string(account_name);
}

bool parse_windows_path(std::string_view text, WindowsPath *out) {
  // Only the prefix is dropped; the rest is parsed like any other path, so "." and ".." are still
  // resolved.
  if (text.substr(0, 4) == "\\\\?\\") text.remove_prefix(4);
  if (text.size() < 2 || text[1] != ':') return fail_with(ERROR_INVALID_NAME);
  char drive = text[0];
  if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
  if (drive < 'A' || drive > 'Z') return fail_with(ERROR_INVALID_NAME);
  text.remove_prefix(2);
  // "C:name" is relative to a per-drive current directory, which this
  // system does not have.
  if (!text.empty() && text[0] != '\\' && text[0] != '/') return fail_with(ERROR_INVALID_NAME);
  WindowsPath path;
  path.drive = drive;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // ".." is resolved on the text alone, before any directory is looked at, and at the root it
      // is ignored, so a path cannot climb out of its drive. "C:\a\..\..\b" leaves just b.
      if (!path.segments.empty()) path.segments.pop_back();
      continue;
    }
    if (!valid_segment(segment)) return fail_with(ERROR_INVALID_NAME);
    path.segments.emplace_back(segment);
  }
  *out = std::move(path);
  return true;
}

// The path need not exist. Segments take their stored spelling while they can be found, and from
// the first missing one on they are added as given: with "Windows" stored, "c:\windows\New" ends
// in "/drives/C/Windows/New".
bool to_native_path(std::string_view windows_path, std::string *native) {
  WindowsPath path;
  if (!parse_windows_path(windows_path, &path)) return false;
  std::string root = system_root();
  if (root.empty()) return fail_with(ERROR_PATH_NOT_FOUND);
  std::string text = root + "/drives/" + std::string(1, path.drive);
  detail::UniqueFd dir;
  bool existing = open_drive(path.drive, &dir);
  for (const std::string &segment : path.segments) {
    std::string name = segment;
    if (existing && match_segment(dir.get(), segment, &name)) {
      // O_DIRECTORY makes this fail on a plain file or a link, and the segments after it are then
      // added without a lookup.
      detail::UniqueFd next(::openat(dir.get(), name.c_str(), kPathFlags | O_DIRECTORY));
      existing = next.valid();
      dir = std::move(next);
    } else if (existing && errno == ENOTUNIQ) {
      return fail_with(ERROR_INVALID_NAME);
    } else {
      existing = false;
    }
    text += "/" + name;
  }
  *native = std::move(text);
  return true;
}

bool open_path(std::string_view windows_path, FileHandle *out) {
  WindowsPath path;
  if (!parse_windows_path(windows_path, &path)) return false;
  // A bare drive has no last segment, which walk_to_parent would refuse, so the drive directory
  // itself is opened.
  if (path.segments.empty()) {
    detail::UniqueFd drive;
    if (!open_drive(path.drive, &drive)) return false;
    *out = FileHandle(drive.release());
    return true;
  }
  detail::UniqueFd dir;
  std::string name;
  if (!walk_to_parent(path, &dir, &name, false)) return false;
  int fd = ::openat(dir.get(), name.c_str(), kPathFlags);
  if (fd < 0) return fail_with_errno();
  *out = FileHandle(fd);
  return true;
}

bool open_parent(std::string_view windows_path, FileHandle *parent, std::string *name) {
  WindowsPath path;
  if (!parse_windows_path(windows_path, &path)) return false;
  detail::UniqueFd dir;
  // A missing last segment is accepted, so that a caller such as create_directory can go on to
  // make it.
  if (!walk_to_parent(path, &dir, name, true)) return false;
  *parent = FileHandle(dir.release());
  return true;
}

bool get_file_information(const FileHandle &handle, FileInformation *out) {
  struct statx stx;
  // The empty name with AT_EMPTY_PATH asks about the held object itself, so no name is looked up a
  // second time.
  if (::statx(handle.native(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return fail_with_errno();
  }
  FileInformation info;
  mode_t mode = stx.stx_mode;
  if (S_ISDIR(mode)) info.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // The root of a mount is reported in the same way as a link, since both lead to somewhere else.
  if (S_ISLNK(mode) || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  // Read-only means that no write bit is set for owner, group or others: mode 0444 counts, 0644
  // does not.
  if ((mode & 0222) == 0) info.attributes |= FILE_ATTRIBUTE_READONLY;
  if (info.attributes == 0) info.attributes = FILE_ATTRIBUTE_NORMAL;
  info.number_of_links = stx.stx_nlink;
  info.size = stx.stx_size;
  // Major 8 and minor 1 give 0x800000001. Together with file_index this identifies the file.
  info.volume = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  info.file_index = stx.stx_ino;
  info.regular = S_ISREG(mode);
  *out = info;
  return true;
}

bool reopen(const FileHandle &path_handle, bool write, FileHandle *out) {
  struct stat st;
  if (::fstat(path_handle.native(), &st) != 0) return fail_with_errno();
  // Pipes, devices and links are turned away before the open, which could otherwise block or act
  // on a device.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail_with(ERROR_ACCESS_DENIED);
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  // The descriptor's own /proc entry reaches exactly the object it holds.
  int fd = ::open(proc_fd_path(path_handle.native()).c_str(), flags);
  if (fd < 0) return fail_with_errno();
  *out = FileHandle(fd);
  return true;
}

bool list_directory(const FileHandle &directory, std::vector<std::string> *names) {
  int fd = ::openat(directory.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    ::close(fd);
    return fail_with_errno_value(saved);
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error. Clearing errno before each call is what
  // tells them apart afterwards.
  errno = 0;
  while (struct dirent *entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) return fail_with_errno_value(saved);
  *names = std::move(out);
  return true;
}

bool open_path_at(const FileHandle &directory, const std::string &name, FileHandle *out) {
  // Only a single name is accepted, so the open cannot leave the given directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail_with(ERROR_INVALID_NAME);
  }
  int fd = ::openat(directory.native(), name.c_str(), kPathFlags);
  if (fd < 0) return fail_with_errno();
  *out = FileHandle(fd);
  return true;
}

bool create_directory(std::string_view windows_path, std::uint32_t mode) {
  FileHandle parent;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  // If "Data" is stored and "data" is asked for, open_parent hands back "Data", so this fails with
  // EEXIST and does not make a second directory that differs only in case.
  if (::mkdirat(parent.native(), name.c_str(), static_cast<mode_t>(mode)) != 0) return fail_with_errno();
  FileHandle created;
  if (!open_path_at(parent, name, &created)) return false;
  struct stat st;
  if (::fstat(created.native(), &st) != 0) return fail_with_errno();
  if (!S_ISDIR(st.st_mode)) return fail_with(ERROR_ALREADY_EXISTS);
  // mkdirat lets the umask remove bits, so the mode is set again. It goes through /proc because
  // fchmod does not work on a path-only descriptor.
  if (::chmod(proc_fd_path(created.native()).c_str(), static_cast<mode_t>(mode)) != 0)
    return fail_with_errno();
  return true;
}

namespace {

std::uint32_t status_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case ENOTDIR:
      return STATUS_NOT_A_DIRECTORY;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOTUNIQ:
    case EINVAL:
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

bool plain_component(std::string_view name) {
  // A null byte must be refused because c_str() would end the name there: "a", null, "b" would
  // open "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::uint32_t open_directory(int parent, const std::string &name, bool create, detail::UniqueFd *out) {
  std::string stored;
  bool made = false;
  if (!match_segment(parent, name, &stored)) {
    if (errno != ENOENT || !create) return status_from_errno(errno);
    if (::mkdirat(parent, name.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return status_from_errno(errno);
    }
    stored = name;
  }
  out->reset(::openat(parent, stored.c_str(), kPathFlags));
  if (!out->valid()) return status_from_errno(errno);
  struct stat st;
  if (::fstat(out->get(), &st) != 0) return status_from_errno(errno);
  // A link passes this test and is returned as the link itself, unfollowed. The caller can
  // recognise it through get_file_information as a reparse point.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    out->reset();
    return STATUS_NOT_A_DIRECTORY;
  }
  // The mode is exact whatever the umask: the directory we made, through the
  // handle we hold (a link never reaches here as a directory).
  if (made && S_ISDIR(st.st_mode) && ::chmod(proc_fd_path(out->get()).c_str(), 0755) != 0)
    return status_from_errno(errno);
  return 0;
}

}  // namespace

std::uint32_t open_directory_entry(const FileHandle &parent, std::string_view name, EntryKind kind,
                                   bool create, FileHandle *out) {
  if (!plain_component(name)) return STATUS_OBJECT_NAME_INVALID;
  std::string component(name);
  detail::UniqueFd fd;
  if (kind == EntryKind::kDirectory) {
    if (std::uint32_t status = open_directory(parent.native(), component, create, &fd)) return status;
  } else {
    // O_EXCL makes sure the marker is new. The shared lock taken next lasts as long as the
    // descriptor stays open and tells remove_abandoned_markers that the marker is in use; if it
    // cannot be had, the file is removed again.
    fd.reset(::openat(parent.native(), component.c_str(),
                      O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return status_from_errno(errno);
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      int saved = errno;
      ::unlinkat(parent.native(), component.c_str(), 0);
      return status_from_errno(saved);
    }
  }
  *out = FileHandle(fd.release());
  return 0;
}

void remove_abandoned_markers(const FileHandle &directory, std::string_view prefix) {
  std::vector<std::string> names;
  if (!list_directory(directory, &names)) return;
  for (const std::string &name : names) {
    if (!name.starts_with(prefix)) continue;
    // O_NONBLOCK keeps the open from hanging on a pipe that happens to carry the prefix, and
    // O_NOFOLLOW makes it fail on a link.
    detail::UniqueFd fd(::openat(directory.native(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat held, named;
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still held by a live lock
    // The name may have passed to another file between the open and the lock. It is removed only
    // if device and inode still match the file that was locked.
    if (::fstatat(directory.native(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlinkat(directory.native(), name.c_str(), 0);
  }
}

bool open_entry_at(const FileHandle &directory, std::string_view name, FileHandle *out,
                   std::string *stored_name) {
  if (!plain_component(name)) return fail_with(ERROR_INVALID_NAME);
  std::string stored;
  // The match ignores case, so `stored_name` can differ from `name`. Both outputs are written only
  // on success.
  if (!match_segment(directory.native(), std::string(name), &stored)) return fail_lookup(true);
  int fd = ::openat(directory.native(), stored.c_str(), kPathFlags);
  if (fd < 0) return fail_with_errno();
  *out = FileHandle(fd);
  *stored_name = std::move(stored);
  return true;
}

}  // namespace platform
