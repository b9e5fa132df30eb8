/*
 * Works on the program files of an installation through handles rather than paths.
 * lock_install_directory opens the path from the drive root downwards, keeps a handle to each
 * directory and puts a marker in the last one; open_install_file then looks a program up there,
 * and reading, deleting and replacing take the InstallFile it returns. That object keeps a pointer
 * to its DirectoryLock, so the lock must outlive it and must not be moved meanwhile. An absent
 * program is a valid state, told from a dropped handle by existed_. remove_abandoned_files takes a
 * lock of its own to sweep up what interrupted installers left.
 */
#include "installation/install_files.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/uuid.h"
#include "common/windows_error.h"
#include "installation/path_rules.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/paths.h"

namespace installation::files {
namespace {

// open_install_file compares against these exactly, so a name with a separator or in another
// spelling is refused before anything is opened.
constexpr std::array<std::string_view, 3> kProgramNames = {"varko.exe", "varko-broker.exe", "uninstall.exe"};
constexpr std::string_view kMarkerPrefix = ".varko-directory-lock-";
// replace_program_file builds its temporary names from this prefix and suffix, and
// is_unplaced_program_name recognises leftovers by the same pair. Changing either leaves files
// from before the change unrecognised.
constexpr std::string_view kUnplacedPrefix = ".varko-install-";
constexpr std::string_view kUnplacedSuffix = ".tmp";
constexpr const char *kClosed = "目标文件已经关闭";
constexpr const char *kUnreadable = "无法读取旧程序";

bool is_reparse_point(const platform::FileHandle &handle) {
  // A handle whose attributes cannot be read counts as a reparse point, so callers refuse what
  // they could not examine.
  platform::FileInformation info;
  return !platform::get_file_information(handle, &info) ||
         (info.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Not a link, not a directory, nothing but a regular file, one name only.
bool is_plain_single_file(const platform::FileHandle &handle) {
  platform::FileInformation info;
  if (!platform::get_file_information(handle, &info)) return false;
  if ((info.attributes & (platform::FILE_ATTRIBUTE_REPARSE_POINT | platform::FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return false;
  // A hard link elsewhere raises the count to 2: the same content would then be reachable by a
  // name outside the pinned directory.
  return info.regular && info.number_of_links == 1;
}

// "C:\a\b" -> "C:", "\", "a", "b" (the drive's root is its own component).
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  if (path.size() >= 2 && path[1] == ':') {
    parts.emplace_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
    parts.emplace_back("\\");
    path.remove_prefix(1);
  }
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    // Empty parts are dropped, so "C:\a\\b\" splits just as "C:\a\b" does.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether the file's name in the pinned directory still names the file held.
bool names_held_file(const platform::FileHandle &directory, const std::string &name,
                     const platform::FileHandle &held) {
  platform::FileHandle named;
  std::string stored;
  platform::FileInformation a, b;
  // The name is opened afresh and compared by identity. A file index is unique only within its
  // volume, so both numbers must match; a failed open or query counts as a mismatch.
  return platform::open_entry_at(directory, name, &named, &stored) &&
         platform::get_file_information(named, &a) && platform::get_file_information(held, &b) &&
         a.volume == b.volume && a.file_index == b.file_index;
}

std::string status_text(std::uint32_t status) {
  // An eight-digit status such as 0xc0000043 takes 10 characters and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", status);
  return std::string("无法锁定安装目录项（NTSTATUS ") + hex + "）";
}

}  // namespace

DirectoryLock &DirectoryLock::operator=(DirectoryLock &&other) noexcept {
  if (this != &other) {
    // This lock's own marker must go while handles_ still holds its directory; moving the members
    // over first would leave no handle to delete it through.
    release();
    handles_ = std::move(other.handles_);
    path_ = std::move(other.path_);
    marker_ = std::move(other.marker_);
    marker_name_ = std::move(other.marker_name_);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

// Can run again without effect, since the first run leaves no handles and no marker. A moved-from
// lock likewise has an empty handles_, so its destructor deletes nothing.
void DirectoryLock::release() {
  // The marker goes first, while its directory is still held; only the file
  // this lock made is removed, whatever may have replaced its name.
  if (marker_.valid() && !handles_.empty())
    (void)platform::delete_entry_of(handles_.back(), marker_name_, marker_);
  handles_.clear();
  marker_ = platform::FileHandle();
}

common::Result<platform::FileHandle> open_directory_entry(const platform::FileHandle &parent,
                                                          std::string_view name, platform::EntryKind kind,
                                                          bool create) {
  platform::FileHandle handle;
  std::uint32_t status = platform::open_directory_entry(parent, name, kind, create, &handle);
  if (status != 0) return common::fail(status_text(status));
  return handle;
}

common::Result<DirectoryLock> lock_install_directory(std::string_view path, bool create) {
  VARKO_TRY(validate_install_directory(path));
  // Each failure return below destroys this object, which closes the handles gathered so far and
  // deletes the marker if it was already made.
  DirectoryLock lock;
  std::string running;
  for (const std::string &component : split_components(path)) {
    bool drive_prefix = running.empty() && component.size() == 2 && component[1] == ':';
    // For "C:\a\b" this grows as "C:", "C:\", "C:\a", "C:\a\b". The bare "C:" is skipped, so the
    // handles end up being those of the root, a and b.
    running += component == "\\" || running.empty() || running.back() == '\\' ? component : "\\" + component;
    if (drive_prefix) continue;
    platform::FileHandle handle;
    // Only the first handle is opened by path text; each later one is opened relative to the
    // handle before it, so renaming a parent does not change what is reached.
    if (lock.handles_.empty()) {
      if (!platform::open_path(running, &handle))
        return common::fail(
            common::with_windows_error("安装目录被占用或无法锁定：" + running, platform::get_last_error()));
    } else {
      auto opened =
          open_directory_entry(lock.handles_.back(), component, platform::EntryKind::kDirectory, create);
      if (!opened) return std::move(opened).take_error();
      handle = std::move(*opened);
    }
    // Checked before the handle is kept, so nothing is opened beneath a link.
    if (is_reparse_point(handle)) return common::fail(kReparseOrTypeText);
    lock.handles_.push_back(std::move(handle));
  }
  // directory() takes the last handle without a check, so a lock must not be returned without one;
  // a lone "C:" would get here with none.
  if (lock.handles_.empty()) return common::fail("目录锁缺失");
  // Markers of installers that died holding a lock are no longer held by
  // anyone and go now.
  platform::remove_abandoned_markers(lock.handles_.back(), kMarkerPrefix);
  // The random part gives each lock a marker name of its own, so release() cannot mistake another
  // lock's marker for this one's.
  lock.marker_name_ = std::string(kMarkerPrefix) + common::Uuid::random_v4().to_string();
  auto marker =
      open_directory_entry(lock.handles_.back(), lock.marker_name_, platform::EntryKind::kMarkerFile, false);
  if (!marker) return std::move(marker).take_error();
  lock.marker_ = std::move(*marker);
  // The handles were checked one by one as they were opened. They are checked again with the
  // marker in place, so that a directory changed in between is noticed before the lock is handed
  // out.
  for (const platform::FileHandle &handle : lock.handles_) {
    if (is_reparse_point(handle)) return common::fail(kReparseOrTypeText);
  }
  lock.path_ = std::string(path);
  return lock;
}

common::Result<InstallFile> open_install_file(const DirectoryLock &lock, std::string_view name,
                                              bool delete_access) {
  if (std::find(kProgramNames.begin(), kProgramNames.end(), name) == kProgramNames.end())
    return common::fail("未登记的安装文件");
  InstallFile file(lock);
  file.path_ = service::join_path(lock.path(), name);
  file.name_ = std::string(name);
  file.delete_access_ = delete_access;
  platform::FileHandle handle;
  std::string stored;
  if (!platform::open_entry_at(lock.directory(), name, &handle, &stored)) {
    // Only "not found" means absent: the result then has no handle and existed_ stays false. Other
    // errors, such as a file in use, must not pass for a missing program.
    if (platform::get_last_error() == platform::ERROR_FILE_NOT_FOUND) return file;
    return common::fail(file.path_ + " 被占用或无法安全打开，请退出旧程序后重试");
  }
  if (!is_plain_single_file(handle)) return common::fail(kReparseOrTypeText);
  file.handle_ = std::move(handle);
  // Deletion and replacement use the name as the directory stores it, which need not be spelled as
  // the caller asked.
  file.name_ = std::move(stored);
  file.existed_ = true;
  return file;
}

common::Result<std::string> read_old_program(const InstallFile &file, std::size_t limit) {
  if (!file.handle_.valid()) {
    // No handle has two meanings: a program that was absent reads as empty, while one that existed
    // has had its handle dropped, as by a failed replacement, and is an error.
    if (!file.existed_) return std::string();
    return common::fail(kClosed);
  }
  // Opened for data only now, through the handle that passed the checks: a
  // FIFO or a device was refused before it could block the reader.
  platform::FileHandle data;
  // The check at opening may be out of date, for instance if a hard link was added since, so it is
  // repeated before the content is read.
  if (!is_plain_single_file(file.handle_) || !platform::reopen(file.handle_, false, &data))
    return common::fail(kUnreadable);
  std::string content;
  // One byte beyond the limit is asked for, so that a file of exactly `limit` bytes passes and a
  // longer one shows itself by its size without being read whole.
  if (!platform::read_from_start(data, limit + 1, &content)) return common::fail(kUnreadable);
  if (content.size() > limit) return common::fail("旧程序超过允许大小");
  return content;
}

common::Status delete_install_file(InstallFile &file) {
  if (!file.handle_.valid()) {
    if (!file.existed_) return common::ok();
    return common::fail(kClosed);
  }
  // The handle may still be good while its name has been given to another file, so both are
  // checked before the entry is removed.
  if (!is_plain_single_file(file.handle_) ||
      !names_held_file(file.lock_->directory(), file.name_, file.handle_))
    return common::fail(kReparseOrTypeText);
  // An InstallFile opened without delete_access is refused here, before any deletion is tried.
  if (!file.delete_access_ || !platform::delete_entry_of(file.lock_->directory(), file.name_, file.handle_))
    return common::fail("无法删除已登记程序文件");
  return common::ok();
}

common::Status replace_program_file(InstallFile &file, std::string_view content) {
  const platform::FileHandle &directory = file.lock_->directory();
  // Stays 0755 for an absent program, and is set back to it if the old file's mode cannot be read.
  std::uint32_t mode = 0755;
  if (file.handle_.valid() && !platform::get_file_mode(file.handle_, &mode)) mode = 0755;
  std::string temporary =
      std::string(kUnplacedPrefix) + common::Uuid::random_v4().to_string() + std::string(kUnplacedSuffix);
  platform::FileHandle fresh;
  if (!platform::create_unnamed_file(directory, mode, &fresh)) return common::fail("无法创建新的程序文件");
  // The content is flushed before it gets a name; otherwise a power loss after the rename could
  // leave the program's name on incomplete data.
  if (!platform::write_file(fresh, content.data(), content.size()) || !platform::flush_file_buffers(fresh))
    return common::fail("无法写入新程序文件");
  // The new content has a name only from here on; a failure below removes it.
  if (!platform::link_unnamed_file(fresh, directory, temporary)) return common::fail("无法创建新的程序文件");
  // The old file's handle is dropped before the rename. If the rename then fails, a program that
  // existed counts as closed, and reading or deleting through this object fails until it is opened
  // again.
  file.handle_ = platform::FileHandle();
  if (!platform::rename_in_directory(directory, temporary, file.name_)) {
    // Saved before the clean-up, which may set an error of its own.
    std::uint32_t code = platform::get_last_error();
    (void)platform::delete_entry_of(directory, temporary, fresh);
    return common::fail("程序文件原子替换失败（Windows 错误 " + std::to_string(code) +
                        "），请保留恢复材料并重试");
  }
  // The new file stands under the name from here on, whatever follows.
  file.handle_ = std::move(fresh);
  // Until the directory is on disk a power loss can bring the old program
  // back under a record that names the new one.
  if (!platform::flush_directory(directory))
    return common::fail("程序文件原子替换失败（Windows 错误 " + std::to_string(platform::get_last_error()) +
                        "），请保留恢复材料并重试");
  return common::ok();
}

bool is_unplaced_program_name(std::string_view name) {
  // The prefix has 15 characters and the suffix 4, so a match needs at least 20:
  // ".varko-install-.tmp", with nothing in between, is refused. What stands in between is not
  // checked to be a UUID.
  return name.size() > kUnplacedPrefix.size() + kUnplacedSuffix.size() && name.starts_with(kUnplacedPrefix) &&
         name.ends_with(kUnplacedSuffix);
}

void remove_abandoned_files(std::string_view directory,
                            const std::function<bool(std::string_view name)> &abandoned) {
  // Taking the lock removes the markers nobody holds.
  auto lock = lock_install_directory(directory, false);
  // Clean-up is best effort: a directory that is absent or cannot be locked or listed is left as
  // it is, and the caller is not told.
  if (!lock) return;
  std::vector<std::string> names;
  if (!platform::list_directory(lock->directory(), &names)) return;
  for (const std::string &name : names) {
    if (!abandoned(name)) continue;
    platform::FileHandle file;
    std::string stored;
    // The entry may have changed since the listing, so it is opened again and must still carry
    // exactly the listed name.
    if (!platform::open_entry_at(lock->directory(), name, &file, &stored) || stored != name) continue;
    platform::FileInformation info;
    // Links, directories and other special entries stay even if `abandoned` accepts their names.
    if (!platform::get_file_information(file, &info) || !info.regular) continue;
    (void)platform::delete_entry_of(lock->directory(), name, file);
  }
}

}  // namespace installation::files
