// Seal and unseal cost per credential record with the machine key: every
// record write seals once, every load and every 100 ms revision check of a
// connection unseals once. Prints microseconds per operation. Run as root.

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dpapi.h"
#include "store/dpapi_protector.h"
#include "support/test_users.h"

namespace {

double microseconds_per(std::chrono::steady_clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_seal: run as root (it makes a machine key and a group)\n");
    return 1;
  }
  char dir[] = "/run/varko-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  platform::MachineKeyLocation location;
  location.directory = std::string(dir) + "/keys";
  location.group = "varko-bench-" + std::to_string(::getpid());
  store::DpapiProtector protector(location);

  // First as a tool that seals once reads the key file for each call, then
  // as the service does it, with the key held in memory.
  for (const bool held : {false, true}) {
    if (held && !platform::hold_machine_key(location)) return 1;
    const char *mode = held ? "key held" : "key file";
    for (std::size_t size : {200u, 2000u, 64000u}) {
      std::vector<std::uint8_t> record(size);
      randombytes_buf(record.data(), record.size());
      const int rounds = size > 10000 ? 2000 : 20000;
      std::vector<std::uint8_t> sealed;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) sealed = *protector.seal(record);
      const auto seal_time = std::chrono::steady_clock::now() - start;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        if (!protector.unseal(sealed)) return 1;
      }
      const auto unseal_time = std::chrono::steady_clock::now() - start;
      std::printf("%s, record %6zu bytes: seal %7.2f us, unseal %7.2f us\n", mode, size,
                  microseconds_per(seal_time, rounds), microseconds_per(unseal_time, rounds));
    }
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  (void)test_support::run_account_tool({"/usr/sbin/groupdel", location.group});
  return 0;
}
