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

// WriteFile until every byte is written.
bool write_file(const FileHandle &file, const void *data, std::size_t size);

// FlushFileBuffers.
bool flush_file_buffers(const FileHandle &file);

// DeleteFile: a regular file or link itself, never a directory.
bool delete_file(std::string_view windows_path);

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

}  // namespace platform
