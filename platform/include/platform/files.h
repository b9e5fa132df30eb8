#pragma once
// Small file operations of the program logic, Win32-shaped: create a new
// file, write it, flush it to disk, delete, test for presence, and the
// running program's own path. Paths are Windows path texts (paths.h); no call
// follows a link. Functions return false and set the last error on failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace platform {

// CreateFile with CREATE_NEW and GENERIC_WRITE: ERROR_FILE_EXISTS when
// anything has that name. `mode` is exact (the umask does not apply).
bool create_new_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out);

// CreateFile with CREATE_ALWAYS and GENERIC_WRITE: a new file, or an existing
// regular file emptied (its mode kept). Anything but a regular file under
// that name is refused with ERROR_ACCESS_DENIED, a FIFO without blocking.
bool create_always_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out);

// MoveFileEx with MOVEFILE_REPLACE_EXISTING, and with write-through the
// directories flushed so the move survives a crash once this returns. Never
// moves across drives.
bool move_file_replace(std::string_view from, std::string_view to, bool write_through);

// Reads a whole regular file (ReadFile to its end); FIFOs and devices are
// refused without being opened. ERROR_NOT_ENOUGH_MEMORY beyond `limit`.
bool read_whole_file(std::string_view windows_path, std::string *out, std::size_t limit);

// Replacing a file inside an open directory (all names are single
// components of that directory, never followed when they are links):
// an unnamed new file in the directory (O_TMPFILE), so that nothing is left
// behind when the writer dies before it is named; naming it (CREATE_NEW
// semantics: ERROR_FILE_EXISTS when the name is taken); renaming over an
// existing name; flushing the directory itself.
bool create_unnamed_file(const FileHandle &directory, std::uint32_t mode, FileHandle *out);
bool link_unnamed_file(const FileHandle &file, const FileHandle &directory, const std::string &name);
bool rename_in_directory(const FileHandle &directory, const std::string &from, const std::string &to);
bool flush_directory(const FileHandle &directory);

// Deletes `name` from the directory only while it is still the object
// `file` holds (the same volume and file index); ERROR_ACCESS_DENIED when
// something else has taken the name.
bool delete_entry_of(const FileHandle &directory, const std::string &name, const FileHandle &file);

// The permission bits (0777) of an open object.
bool get_file_mode(const FileHandle &file, std::uint32_t *mode);

// ReadFile from the start into `out`, at most `limit` bytes; reads to the end
// of the file or to the limit, whichever comes first.
bool read_from_start(const FileHandle &file, std::size_t limit, std::string *out);

// ReadFile at an offset (an OVERLAPPED read): up to `size` bytes into
// `buffer`, `*read` 0 at the end of the file.
bool read_file_at(const FileHandle &file, std::uint64_t offset, void *buffer, std::size_t size,
                  std::size_t *read);

// WriteFile until every byte is written.
bool write_file(const FileHandle &file, const void *data, std::size_t size);

// FlushFileBuffers.
bool flush_file_buffers(const FileHandle &file);

// CloseHandle on a file that was written: closes it now and reports what
// the close reports (some file systems tell of a failed write only here).
// The handle is closed, and invalid, whatever the result.
bool close_file(FileHandle &file);

// DeleteFile: a regular file or link itself, never a directory.
bool delete_file(std::string_view windows_path);

// RemoveDirectory: an empty directory only (ERROR_DIR_NOT_EMPTY otherwise);
// never a link or what it points to.
bool remove_empty_directory(std::string_view windows_path);

// Whether the path's metadata can be read (GetFileAttributes succeeds).
bool path_exists(std::string_view windows_path);

// open(2) for a library that opens its files by native path itself (the
// database engine): the same arguments, result and errno, except that the
// last component is never followed when it is a link, and anything that is
// neither a regular file nor a directory (a FIFO, socket or device, or a
// link) is refused with EACCES without ever being opened: the kind is read
// through an O_PATH descriptor first, and the object is then opened through
// that very descriptor. The one device let through is /dev/urandom, read
// only (the engine seeds its random numbers from it).
int open_file_or_directory(const char *native_path, int flags, int mode);

// GetModuleFileName of the running program, as a native path.
bool get_module_file_name(std::string *native_path);

// The running program's path as a Windows path text: its real native path
// must lie on a drive of the system root (ERROR_PATH_NOT_FOUND otherwise).
bool get_module_windows_path(std::string *windows_path);

// CreateFile with OPEN_ALWAYS and read and write access: an existing regular
// file is opened as it is (never truncated), a missing one created with
// `mode`. Anything but a regular file is refused with ERROR_ACCESS_DENIED.
bool open_always_file(std::string_view windows_path, std::uint32_t mode, FileHandle *out);

// Opens an existing regular file for appending (FILE_APPEND_DATA): every
// write goes to the end, as one write.
bool open_append_file(std::string_view windows_path, FileHandle *out);

// Sharing, as far as this system needs it: a handle from
// open_file_deny_write is CreateFile with GENERIC_READ and FILE_SHARE_READ
// only, so that nobody may replace or delete the file while it is open.
// Here the handle holds a shared lock on the file, and only the two calls
// below honour it (DeleteFile and MoveFileEx with
// MOVEFILE_REPLACE_EXISTING): they fail with ERROR_SHARING_VIOLATION while
// such a handle is open, and hold the file meanwhile, so that no such handle
// is opened on what they remove. Only a regular file can be held: the open
// refuses anything else under the name with ERROR_ACCESS_DENIED without
// opening it, and the delete and the replace take anything else as it is.
bool open_file_deny_write(std::string_view windows_path, FileHandle *out);
bool delete_file_unless_shared(std::string_view windows_path);
bool move_file_replace_unless_shared(std::string_view from, std::string_view to, bool write_through);

// The lock file of a machine-wide operation: open_always_file, then
// LockFileEx with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY over
// the whole file (ERROR_LOCK_VIOLATION at once while another handle holds
// it), released when the handle closes or the process ends. Any handle can
// hold such a lock, so the file is this account's alone (0600): one that
// others could open (an earlier build made it 0644) is, once its lock is
// held, replaced by a private file whose lock is taken before it gets the
// name, so that whatever others opened on the old one no longer counts. A
// lock taken on a file that has lost its name meanwhile is let go and the
// file under the name is tried.
bool open_and_lock_private_file(std::string_view windows_path, FileHandle *out);

}  // namespace platform
