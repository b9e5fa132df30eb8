#pragma once
// The elevated `--update <ticket>` mode as the program entry calls it.

#include <string>

#include "common/result.h"

namespace update {

// Applies a staged signed update. A user who declines gets exactly
// "更新已取消".
common::Status run_update_mode(const std::string &ticket);

}  // namespace update
