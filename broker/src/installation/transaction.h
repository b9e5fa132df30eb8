#pragma once
// The transactional installer modes as the program entry calls them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

bool is_built_in_version(std::string_view text);
void drop_target_from_directories(std::vector<std::string> &directories, std::string_view target);
void dedup_directories(std::vector<std::string> &directories);

}  // namespace installation::transaction
