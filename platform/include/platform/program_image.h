#pragma once
// Running a program from a file that the caller already holds open: the
// bytes that were checked are the bytes that run, whatever the file's name
// points to by then (CreateProcess of a file the caller keeps locked).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/win32_result.h"

namespace platform {

// Starts the program held by `image` as the current account with
// `arguments` after the program's own name, in `working_directory` (a
// Windows path), standard handles inherited, no other handle, and a fixed
// environment (a system PATH and the system root); then waits for it
// without a time limit. Its exit code; a program ended by signal N reads
// as 128 + N. Fails with the code of the start (for instance
// ERROR_ACCESS_DENIED for a file that may not be executed).
Win32Result<std::uint32_t> run_program_image(const FileHandle &image, std::string_view program_name,
                                             const std::vector<std::string> &arguments,
                                             std::string_view working_directory);

}  // namespace platform
