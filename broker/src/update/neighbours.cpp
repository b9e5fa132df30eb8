#include "update/neighbours.h"

#include "common/not_available.h"

namespace update {

// The installer's caller check is not part of this build yet: no caller is
// ever taken as verified.
std::function<common::Result<UpdateCaller>(std::uint32_t)> production_caller_verifier() {
  return [](std::uint32_t) -> common::Result<UpdateCaller> { return common::fail(common::kNotInThisBuild); };
}

// Nor is the installation log.
std::function<void(const UpdateLogRecord &)> production_log_writer() {
  return [](const UpdateLogRecord &) {};
}

}  // namespace update
