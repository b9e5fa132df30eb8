// The service modes whose platform parts have not been wired in yet.

#include "common/not_available.h"
#include "service/commands.h"
#include "service/host.h"
#include "service/upgrade.h"

namespace service {

// Each mode here fails at once with the same text and does nothing else; run_stop_or_uninstall
// does so for both values of its flag. Reached through run_entry, such a failure ends with exit
// code 1.
common::Status run_install() { return common::fail(common::kNotInThisBuild); }
common::Status run_stop_or_uninstall(bool) { return common::fail(common::kNotInThisBuild); }
common::Status run_repair() { return common::fail(common::kNotInThisBuild); }
common::Status run_prepare_upgrade() { return common::fail(common::kNotInThisBuild); }
common::Status run_restore_upgrade() { return common::fail(common::kNotInThisBuild); }
common::Status run_resume_upgrade() { return common::fail(common::kNotInThisBuild); }
common::Status run_service() { return common::fail(common::kNotInThisBuild); }

}  // namespace service
