#pragma once
// The service commands: register, configure, start, stop, remove and
// repair the VarkoBroker service.

#include <chrono>
#include <functional>

#include "common/result.h"

namespace service {

// How long a command waits for the service to reach a state: this many
// status checks, this far apart. Where the service's status can be
// watched, the wait looks again at each change instead, within the same
// time.
struct StateWait {
  int checks = 100;
  std::chrono::milliseconds interval = std::chrono::milliseconds(100);
};

common::Status run_install(StateWait wait = {});
common::Status run_stop_or_uninstall(bool uninstall, StateWait wait = {});
common::Status run_repair();

// Waits until the service reports a running process.
bool wait_until_running(StateWait wait);

// Waits until `reached` holds, looking again whenever the service's status
// changes; true when it held at the last look.
bool wait_for_service_state(StateWait wait, const std::function<bool()> &reached);

}  // namespace service
