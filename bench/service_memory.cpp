// Memory of the real installed service while it is idle: resident set right
// after start-up, after a burst of status requests, and the peak. (The
// resident set while channels are relayed is measured by the relay's own
// benchmark.)
//
//   bench_service_memory   (as root)

#include <cstdio>
#include <fstream>
#include <string>

#include "protocol/request.h"
#include "support/installed_broker.h"
#include "support/isolated_run.h"

namespace {

void report(const char *moment, pid_t pid) {
  std::printf("%-32s VmRSS=%6ld kB  VmHWM=%6ld kB  threads=%ld\n", moment,
              test_support::proc_status_kb(pid, "VmRSS:"), test_support::proc_status_kb(pid, "VmHWM:"),
              test_support::proc_status_kb(pid, "Threads:"));
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  const test_support::InstalledBroker &broker = *installed;
  pid_t pid = broker.service().pid();
  if (pid <= 0) {
    std::printf("service process not found\n");
    return 1;
  }
  report("idle after start-up", pid);
  int failures = 0;
  for (int i = 0; i < 500; ++i) {
    if (!broker.ask(protocol::Request{protocol::Request::Status{}})) ++failures;
  }
  report("idle after 500 status requests", pid);
  if (failures > 0) std::printf("failed requests: %d\n", failures);
  return 0;
}
