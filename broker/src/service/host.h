#pragma once
// The service itself, as the service manager starts it with `--service`.

#include "common/result.h"

namespace service {

// Hands the process to the service manager; returns once the service has
// stopped.
common::Status run_service();

}  // namespace service
