#pragma once
// Starting a tool as this process's own account and waiting for it: shared
// by the program run from a path (run_and_wait), the program run from a
// file the caller holds open (run_program_image) and the account tools
// (run_account_tool), so that all start it the same way and report its end
// by one rule.

#include <chrono>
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

// How long what a tool left behind may keep its output open once the tool
// has exited, and how long the output may stay open once they were killed:
// only for output in flight to arrive.
inline constexpr std::chrono::milliseconds kToolLeftoverGrace{1000};

struct ToolEnd {
  std::uint32_t exit_code = 0;  // 128 + N for a tool ended by signal N
  // The tool outlived its limit and was killed.
  bool timed_out = false;
};

// As run_tool_and_wait, but the tool runs as the leader of a session of its
// own, so that its process group holds all it starts and no terminal of the
// caller's reaches it, and the run ends with all of that group: once the
// tool has exited and its output is closed, once kToolLeftoverGrace has
// passed since it exited while what it left still holds the output open,
// or once `limit` (from the call) has passed. Then the group is killed,
// what is still in flight read for up to kToolLeftoverGrace, and the tool
// reaped. A tool still running at `limit` is killed with it (timed_out).
Win32Result<ToolEnd> run_tool_bounded(const ToolImage &image, std::vector<std::string> arguments,
                                      const std::string &directory, std::vector<std::string> environment,
                                      std::chrono::milliseconds limit, std::string *output = nullptr);

}  // namespace platform::detail
