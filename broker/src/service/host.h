#pragma once
// The service itself, as the service manager starts it with `--service`.

#include <atomic>
#include <cstdint>

#include "common/result.h"

namespace service {

// Set by the control handler on stop or shutdown, never cleared; read by
// the accept loop. Nothing else is published through it.
extern std::atomic<bool> STOP_REQUESTED;

// Hands the process to the service manager; returns once the service has
// stopped.
common::Status run_service();

// Called by the manager's dispatcher; drives the main task on its thread.
void service_main();

// Stop and shutdown set STOP_REQUESTED; every control answers no error.
std::uint32_t control_handler(std::uint32_t control);

}  // namespace service
