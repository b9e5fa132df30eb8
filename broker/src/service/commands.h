#pragma once
// The service commands: register, configure, start, stop, remove and
// repair the VarkoBroker service, and the service's fixed paths.

#include "common/result.h"

namespace service {

common::Status run_install();
common::Status run_stop_or_uninstall(bool uninstall);
common::Status run_repair();

}  // namespace service
