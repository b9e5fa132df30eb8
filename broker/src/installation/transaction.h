#pragma once
// The transactional installer modes as the program entry calls them.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace installation::transaction {

// The operation id has been checked as a UUID and is passed as written.
common::Status deploy_desktop(const std::string &directory, std::uint32_t caller_pid, bool is_update,
                              const std::string &operation_id);

// deploy_desktop under a fresh random operation id.
common::Status deploy_desktop_new_operation(const std::string &directory, std::uint32_t caller_pid,
                                            bool is_update);

common::Status remove_desktop();
common::Status recover_installation();

}  // namespace installation::transaction
