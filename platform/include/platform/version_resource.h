#pragma once
// Version resources of program files. The Windows binary format
// (VS_VERSIONINFO) is kept as it is; on this platform it lives in the ELF
// section ".varko.version" of a program, and a Windows program (PE) keeps it
// as its version resource. Both are read from files that anyone may have
// placed in a directory, so every offset and length is checked against what
// the file really holds, and nothing larger than kMaxVersionInfoSize is ever
// read. A Windows program with its version resource in several languages is
// read in the language that Windows' resource loader takes on a Chinese
// system: zh-CN (0x0804), then neutral, then US English (0x0409), then the
// program's first. Functions return false (or 0) and set the last error on
// failure.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace platform {

// No caller accepts more version information than this.
inline constexpr std::uint32_t kMaxVersionInfoSize = 0x100000;

inline constexpr std::uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;

// GetFileVersionInfoSize: the byte size of the file's version information;
// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND when the file has none, or with the
// open's error. A size above kMaxVersionInfoSize is reported as it is.
std::uint32_t get_file_version_info_size(std::string_view windows_path);

// GetFileVersionInfo: loads the version information into a zero-filled
// block of `size` bytes. ERROR_INVALID_DATA when what the file holds is not
// a version block.
bool get_file_version_info(std::string_view windows_path, std::uint32_t size,
                           std::vector<std::uint8_t> *block);

// Opens a program for reading its version: the name is looked at through a
// path handle first, so that a FIFO or a device under it never blocks the
// caller; ERROR_ACCESS_DENIED when it is not a regular file.
bool open_program_for_reading(std::string_view windows_path, FileHandle *program);

// The same two for a program already open for reading: what is read is the
// file the handle holds, whatever its name is now. (Windows has no such
// call; its programs hold the file without delete sharing, so the name
// keeps standing for it.)
std::uint32_t get_file_version_info_size(const FileHandle &file);
bool get_file_version_info(const FileHandle &file, std::uint32_t size, std::vector<std::uint8_t> *block);

// VerQueryValue on a loaded block. "\" gives the fixed file information,
// `length` in bytes; "\StringFileInfo\<language and code page>\<name>" gives
// a string's UTF-16LE units, `length` in units as stored (normally with the
// terminating NUL). Names compare without regard to ASCII case. `data`
// points into the block.
bool ver_query_value(std::span<const std::uint8_t> block, std::string_view sub_block,
                     const std::uint8_t **data, std::uint32_t *length);

// The version information a program image in memory holds (ELF section or
// PE version resource), copied out; false when there is none or it is larger
// than kMaxVersionInfoSize.
bool version_info_from_image(std::span<const std::uint8_t> image, std::vector<std::uint8_t> *block);

}  // namespace platform
