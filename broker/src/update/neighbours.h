#pragma once
// What the update mode takes from the installation manager: the check of
// the user who staged the update, and the installation log.

#include <functional>

#include "update/update_mode.h"

namespace update {

std::function<common::Result<UpdateCaller>(std::uint32_t caller_pid)> production_caller_verifier();
std::function<void(const UpdateLogRecord &record)> production_log_writer();

}  // namespace update
