#include "installation/transaction.h"

#include "common/not_available.h"
#include "common/uuid.h"

namespace installation::transaction {

common::Status deploy_desktop(const std::string &, std::uint32_t, bool, const std::string &) {
  return common::fail(common::kNotInThisBuild);
}

common::Status deploy_desktop_new_operation(const std::string &directory, std::uint32_t caller_pid,
                                            bool is_update) {
  return deploy_desktop(directory, caller_pid, is_update, common::new_ticket());
}

common::Status remove_desktop() { return common::fail(common::kNotInThisBuild); }

common::Status recover_installation() { return common::fail(common::kNotInThisBuild); }

}  // namespace installation::transaction
