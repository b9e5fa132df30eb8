#pragma once
// The commands that bracket a replacement of the installed program: stop
// and back up, put the backup back, or start the old service again.

#include "common/result.h"
#include "service/commands.h"

namespace service {

common::Status run_prepare_upgrade(StateWait wait = {});
common::Status run_restore_upgrade(StateWait wait = {});
common::Status run_resume_upgrade(StateWait wait = {});

// The part of run_restore_upgrade that leaves the service alone: the
// rollback copy, where there is one, goes back in place of the database
// (and its journal). The service must not be running. Repeating it
// repeats every step.
common::Status restore_rollback_database();

// Removes the copies of the database that a backup or a restore left when
// it was cut short: each of them starts its copy afresh, so nothing reads
// them, and a backup's is a copy of every credential. Best effort.
void discard_interrupted_database_copies();

}  // namespace service
