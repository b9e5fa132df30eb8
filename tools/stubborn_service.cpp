// A stand-in service for tests of the service commands: it runs under the
// service manager as VarkoBroker, reports running, ignores stop and ends by
// itself after the number of milliseconds given after --service. A file
// named after that gets a line for every control the service is sent.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "platform/root.h"
#include "platform/scm.h"

int main(int argc, char **argv) {
  const long lifetime_ms = argc > 2 ? std::stol(argv[2]) : 5000;
  const std::string control_log = argc > 3 ? argv[3] : "";
  auto dispatched = platform::start_service_ctrl_dispatcher(platform::system_root(), "VarkoBroker", [&] {
    auto handle = platform::register_service_ctrl_handler("VarkoBroker", [&](std::uint32_t control) {
      if (!control_log.empty()) std::ofstream(control_log, std::ios::app) << control << '\n';
      return 0u;
    });
    if (!handle) return;
    platform::ServiceStatus running;
    running.current_state = platform::kServiceRunning;
    running.controls_accepted = platform::kServiceAcceptStop;
    (void)platform::set_service_status(*handle, running);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms));
    platform::ServiceStatus stopped;
    (void)platform::set_service_status(*handle, stopped);
  });
  return dispatched ? 0 : 1;
}
