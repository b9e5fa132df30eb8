#include "installation/desktop_launch.h"

#include "common/not_available.h"
#include "common/uuid.h"

namespace installation {

common::Status launch_desktop(std::uint32_t, const std::string &) {
  return common::fail(common::kNotInThisBuild);
}

common::Status launch_desktop_new_operation(std::uint32_t caller_pid) {
  return launch_desktop(caller_pid, common::new_ticket());
}

common::Status desktop_candidates(std::uint32_t) { return common::fail(common::kNotInThisBuild); }

}  // namespace installation
