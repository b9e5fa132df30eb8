// Status round trips against the real installed service: connect to the
// pipe (with the server-identity check), write `status`, read `ready`, close.
// One client in a loop, then 64 clients at once; prints p50 and p99.
//
//   bench_service_status [rounds per client]   (as root)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/request.h"
#include "support/installed_broker.h"
#include "support/isolated_run.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each client thread fills its own Sample, so no lock is needed; they are merged after the join.
// `micros` holds successful round trips only.
struct Sample {
  std::vector<double> micros;
  int failures = 0;
  std::string first_failure;
};

void one_client(const test_support::InstalledBroker &broker, int rounds, Sample &out) {
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto response = broker.ask(protocol::Request{protocol::Request::Status{}});
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (response && std::holds_alternative<protocol::Response::Ready>(response->value)) {
      out.micros.push_back(took);
    } else {
      // The post-increment tests the count before this failure, so only the first failure's text
      // is kept.
      if (out.failures++ == 0) out.first_failure = response ? "unexpected response" : response.error();
    }
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is rounded to the
// nearest rank: with 200 values, p99 gives 0.99 * 199 + 0.5 = 197.51, hence index 197.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void report(const char *label, int clients, const Sample &sample, double seconds) {
  // The rate divides successful requests alone by the wall time, so failures lower it.
  std::printf("%-28s clients=%-3d n=%-6zu p50=%8.1f us  p99=%8.1f us  %8.0f req/s  failures=%d\n", label,
              clients, sample.micros.size(), percentile(sample.micros, 0.50), percentile(sample.micros, 0.99),
              static_cast<double>(sample.micros.size()) / seconds, sample.failures);
  if (sample.failures > 0) std::printf("  first failure: %s\n", sample.first_failure.c_str());
}

void run(const test_support::InstalledBroker &broker, int clients, int rounds, bool print = true) {
  // Sized in full before any thread starts: the threads hold references to elements, which a
  // reallocation would invalidate.
  std::vector<Sample> samples(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // `c` is captured by value because the loop changes it while threads are starting.
    threads.emplace_back([&, c] { one_client(broker, rounds, samples[static_cast<std::size_t>(c)]); });
  }
  for (auto &t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Sample all;
  for (auto &s : samples) {
    all.micros.insert(all.micros.end(), s.micros.begin(), s.micros.end());
    // Must come before the addition below, which would make `all.failures` nonzero and lose the
    // text.
    if (s.failures > 0 && all.failures == 0) all.first_failure = s.first_failure;
    all.failures += s.failures;
  }
  if (print) report("status round trip", clients, all, seconds);
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  const int rounds = test_support::count_argument(argc, argv, 1, 200);
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  const test_support::InstalledBroker &broker = *installed;
  run(broker, 1, 20, false);  // warm-up
  run(broker, 1, rounds);
  // With 200 rounds, each of the 64 clients does 50, or 3,200 requests in total; the lower bound
  // keeps one round when fewer than 4 are asked for.
  run(broker, 64, std::max(1, rounds / 4));
  return 0;
}
