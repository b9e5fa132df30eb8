#pragma once
// The commands that bracket a replacement of the installed program: stop
// and back up, put the backup back, or start the old service again.

#include "common/result.h"
#include "service/commands.h"

namespace service {

common::Status run_prepare_upgrade(StateWait wait = {});
common::Status run_restore_upgrade(StateWait wait = {});
common::Status run_resume_upgrade(StateWait wait = {});

}  // namespace service
