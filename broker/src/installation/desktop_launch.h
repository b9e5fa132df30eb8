#pragma once
// Starting the desktop for the installer's caller, and the candidates file.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace installation {

common::Status launch_desktop(std::uint32_t caller_pid, const std::string &operation_id);

// launch_desktop under a fresh random operation id.
common::Status launch_desktop_new_operation(std::uint32_t caller_pid);

common::Status desktop_candidates(std::uint32_t caller_pid);

}  // namespace installation
