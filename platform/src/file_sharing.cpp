// Windows' sharing modes for the few files that need them. A reader that
// denies writing holds a shared lock on the file; a delete or replace that
// honours it must take the exclusive lock first, and keeps it until the
// name has gone, so that no reader can start holding the file it removes.
// Locks are advisory: only code that asks takes part.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace platform {
namespace {

// A reader whose name is replaced between its open and its lock tries the
// new file; a few rounds are plenty, as each replace needs the lock.
constexpr int kOpenAttempts = 4;

bool lock_now(const FileHandle &file, int operation) {
  if (::flock(file.native(), operation | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return fail_with(ERROR_SHARING_VIOLATION);
  return fail_with_errno();
}

bool same_object(const FileHandle &a, const FileHandle &b) {
  struct stat first, second;
  return ::fstat(a.native(), &first) == 0 && ::fstat(b.native(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What has the name `name` in the directory: `entry` opened as itself, and
// for a regular file also `file`, opened for reading and locked with
// `operation` (only regular files can be held open by a reader). Nothing
// found leaves `entry` invalid and succeeds.
bool hold_entry(const FileHandle &directory, const std::string &name, int operation, FileHandle *entry,
                FileHandle *file) {
  if (!open_path_at(directory, name, entry)) {
    const ErrorCode error = get_last_error();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  FileInformation info;
  if (!get_file_information(*entry, &info)) return false;
  if (!info.regular) return true;
  return reopen(*entry, false, file) && lock_now(*file, operation);
}

bool is_private(const FileHandle &file) {
  struct stat st;
  return ::fstat(file.native(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Puts a private file, locked before anyone can open it, under `name` in
// place of `held`, whose lock the caller holds. Nothing else is named on
// the way, so a run killed midway leaves nothing behind: at worst no file,
// which the next open makes anew.
bool replace_with_private(const FileHandle &parent, const std::string &name, const FileHandle &held,
                          FileHandle *out) {
  FileHandle fresh;
  if (!create_unnamed_file(parent, 0600, &fresh) || !lock_now(fresh, LOCK_EX) ||
      !delete_entry_of(parent, name, held))
    return false;
  if (!link_unnamed_file(fresh, parent, name)) {
    // Made anew meanwhile by another operation, which holds it now.
    if (get_last_error() == ERROR_FILE_EXISTS) return fail_with(ERROR_LOCK_VIOLATION);
    return false;
  }
  (void)flush_directory(parent);
  *out = std::move(fresh);
  return true;
}

}  // namespace

bool open_and_lock_private_file(std::string_view windows_path, FileHandle *out) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    FileHandle parent, file, named;
    std::string name;
    if (!open_parent(windows_path, &parent, &name) || !open_always_file(windows_path, 0600, &file))
      return false;
    if (!lock_now(file, LOCK_EX)) {
      if (get_last_error() == ERROR_SHARING_VIOLATION) return fail_with(ERROR_LOCK_VIOLATION);
      return false;
    }
    if (!open_path_at(parent, name, &named) || !same_object(named, file)) continue;
    if (is_private(file)) {
      *out = std::move(file);
      return true;
    }
    return replace_with_private(parent, name, file, out);
  }
  return fail_with(ERROR_LOCK_VIOLATION);
}

bool open_file_deny_write(std::string_view windows_path, FileHandle *out) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    FileHandle parent, entry, file;
    std::string name;
    if (!open_parent(windows_path, &parent, &name)) return false;
    if (!hold_entry(parent, name, LOCK_SH, &entry, &file)) return false;
    if (!entry.valid()) return fail_with(ERROR_FILE_NOT_FOUND);
    if (!file.valid()) return fail_with(ERROR_ACCESS_DENIED);
    // Replaced before the lock was ours: the name now stands for another file.
    FileHandle named;
    if (open_path_at(parent, name, &named) && same_object(named, file)) {
      *out = std::move(file);
      return true;
    }
  }
  return fail_with(ERROR_SHARING_VIOLATION);
}

bool delete_file_unless_shared(std::string_view windows_path) {
  FileHandle parent, entry, file;
  std::string name;
  if (!open_parent(windows_path, &parent, &name)) return false;
  if (!hold_entry(parent, name, LOCK_EX, &entry, &file)) return false;
  if (!entry.valid()) return fail_with(ERROR_FILE_NOT_FOUND);
  // Still the object that was looked at (and locked) when it goes.
  return delete_entry_of(parent, name, entry);
}

bool move_file_replace_unless_shared(std::string_view from, std::string_view to, bool write_through) {
  FileHandle parent, entry, held;  // the file being replaced stays locked until it has lost its name
  std::string name;
  if (!open_parent(to, &parent, &name)) return false;
  if (!hold_entry(parent, name, LOCK_EX, &entry, &held)) return false;
  return move_file_replace(from, to, write_through);
}

}  // namespace platform
