// A stand-in service for tests of the service commands: it runs under the
// service manager as VarkoBroker, reports running, ignores stop and ends by
// itself after the number of milliseconds given after --service.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/root.h"
#include "platform/scm.h"

int main(int argc, char **argv) {
  const long lifetime_ms = argc > 2 ? std::stol(argv[2]) : 5000;
  auto dispatched =
      platform::start_service_ctrl_dispatcher(platform::system_root(), "VarkoBroker", [lifetime_ms] {
        auto handle =
            platform::register_service_ctrl_handler("VarkoBroker", [](std::uint32_t) { return 0u; });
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
