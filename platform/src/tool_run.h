#pragma once
// Starting a tool as this process's own account and waiting for it: shared
// by the program run from a path (run_and_wait) and the program run from a
// file the caller holds open (run_program_image), so that both start it
// the same way and report its end by one rule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_result.h"

namespace platform::detail {

// What the child executes: the program at an absolute path, or, when
// `path` is empty, the open file `descriptor` (the bytes that were checked).
struct ToolImage {
  std::string path;
  int descriptor = -1;
};

// Forks; the child starts with no signal blocked or ignored and no
// descriptor beyond the standard streams, enters `directory` (native) and
// executes the image with `arguments` (the first one is the program's own
// name) and exactly `environment`. Then waits without a time limit. The
// exit code; a program ended by signal N reads as 128 + N, as a shell
// reports it. A failed start (directory, exec) is the start's error.
// With `output`, the tool reads /dev/null and what it writes to standard
// output and error is collected there (the first kToolOutputLimit bytes);
// without, it keeps the caller's standard streams.
inline constexpr std::size_t kToolOutputLimit = 64 * 1024;
Win32Result<std::uint32_t> run_tool_and_wait(const ToolImage &image, std::vector<std::string> arguments,
                                             const std::string &directory,
                                             std::vector<std::string> environment,
                                             std::string *output = nullptr);

}  // namespace platform::detail
