#pragma once
// The program files of an installation, handled inside a pinned directory:
// the directory path is opened component by component from the drive root
// without following links, and every later open, read, deletion and
// replacement goes through those handles, so a rename or a link put in the
// path by someone else cannot redirect the installer.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/paths.h"

namespace installation::files {

inline constexpr const char *kReparseOrTypeText = "安装路径不能包含重解析点、硬链接或类型不匹配的文件";
inline constexpr std::size_t kMaxOldProgramSize = 0x20000000;

class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock &&) noexcept = default;
  DirectoryLock &operator=(DirectoryLock &&) noexcept;
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;
  // Deletes the marker, then closes the component handles root first.
  ~DirectoryLock();

  const std::string &path() const { return path_; }
  // The handle of the directory itself.
  const platform::FileHandle &directory() const { return handles_.back(); }

 private:
  friend common::Result<DirectoryLock> lock_install_directory(std::string_view path, bool create);
  void release();

  std::vector<platform::FileHandle> handles_;
  std::string path_;
  platform::FileHandle marker_;
  std::string marker_name_;
};

class InstallFile {
 public:
  InstallFile(InstallFile &&) noexcept = default;
  InstallFile &operator=(InstallFile &&) noexcept = default;

  bool existed() const { return existed_; }
  bool has_handle() const { return handle_.valid(); }
  const std::string &path() const { return path_; }

 private:
  friend common::Result<InstallFile> open_install_file(const DirectoryLock &lock, std::string_view name,
                                                       bool delete_access);
  friend common::Result<std::string> read_old_program(const InstallFile &file, std::size_t limit);
  friend common::Status delete_install_file(InstallFile &file);
  friend common::Status replace_program_file(InstallFile &file, std::string_view content);
  explicit InstallFile(const DirectoryLock &lock) : lock_(&lock) {}

  platform::FileHandle handle_;  // an O_PATH handle of the file itself
  std::string path_;
  std::string name_;  // as stored in the directory
  const DirectoryLock *lock_;
  bool existed_ = false;
  bool delete_access_ = false;
};

// Pins the directory (creating missing components below the drive root when
// `create` is set) and puts a lock marker file in it.
common::Result<DirectoryLock> lock_install_directory(std::string_view path, bool create);

// One component relative to its parent; the NTSTATUS text on failure.
common::Result<platform::FileHandle> open_directory_entry(const platform::FileHandle &parent,
                                                          std::string_view name, platform::EntryKind kind,
                                                          bool create);

// One of "varko.exe", "varko-broker.exe", "uninstall.exe", present or absent.
common::Result<InstallFile> open_install_file(const DirectoryLock &lock, std::string_view name,
                                              bool delete_access);

// The whole old content (empty for an absent file), at most `limit` bytes.
common::Result<std::string> read_old_program(const InstallFile &file, std::size_t limit = kMaxOldProgramSize);

common::Status delete_install_file(InstallFile &file);

// Writes the content beside the target and renames it over the target; the
// new file keeps the old one's permission bits (0755 for a new program).
common::Status replace_program_file(InstallFile &file, std::string_view content);

// Whether a name is that of a new program file not yet renamed into place.
bool is_unplaced_program_name(std::string_view name);

// What installers that died in the directory left: lock markers that no
// live lock holds, and the regular files whose names `abandoned` accepts.
// Only while the operation lock is held: no other installer runs then.
// Locks the directory for the time (an absent directory has nothing left).
void remove_abandoned_files(std::string_view directory,
                            const std::function<bool(std::string_view name)> &abandoned);

}  // namespace installation::files
