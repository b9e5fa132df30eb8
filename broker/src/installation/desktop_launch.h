#pragma once
// Starting the desktop for the installer's caller, and the candidates file
// that tells the installer package where a desktop is already installed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installation/caller.h"

namespace installation {

common::Status launch_desktop(std::uint32_t caller_pid, const std::string &operation_id);

// launch_desktop under a fresh random operation id.
common::Status launch_desktop_new_operation(std::uint32_t caller_pid);

common::Status desktop_candidates(std::uint32_t caller_pid);

// Where a desktop is known, by who says so: the machine (the recorded
// directory alone, or else the machine registration), and the directories
// that only the caller's own hive names (read as the caller). Only the
// machine's may hold other accounts' desktops that an installer closes.
struct CandidateDirectories {
  std::vector<std::string> machine;
  std::vector<std::string> caller_only;
};
common::Result<CandidateDirectories> collect_candidate_directories(const CallerContext &caller);

// The machine's directories, then the caller's own.
common::Result<std::vector<std::string>> collect_desktop_candidates(const CallerContext &caller);

// Starts varko.exe of the directory as the caller, without waiting for it.
common::Status start_desktop_as_caller(std::string_view directory, const CallerContext &caller);

// The text of candidates.ini (before its UTF-16 encoding).
std::string candidates_text(const std::vector<std::string> &directories, bool registered,
                            const CallerContext &caller, std::string_view operation_id);

common::Error candidates_write_error();

}  // namespace installation
