#pragma once
// The service commands: register, configure, start, stop, remove and
// repair the VarkoBroker service.

#include <chrono>

#include "common/result.h"

namespace service {

// How long a command waits for the service to reach a state: this many
// status checks, this far apart.
struct StateWait {
  int checks = 100;
  std::chrono::milliseconds interval = std::chrono::milliseconds(100);
};

common::Status run_install(StateWait wait = {});
common::Status run_stop_or_uninstall(bool uninstall, StateWait wait = {});
common::Status run_repair();

// Waits until the service reports a running process.
bool wait_until_running(StateWait wait);

}  // namespace service
