#include "update/update_mode.h"

#include "common/not_available.h"

namespace update {

common::Status run_update_mode(const std::string &) { return common::fail(common::kNotInThisBuild); }

}  // namespace update
