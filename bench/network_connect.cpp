// Connect and handshake latency on loopback: direct, and through each proxy
// kind (tinyproxy, microsocks, stunnel in front of tinyproxy), printed as
// times and as ratios to the direct connection. Run by hand:
//   build/bench/bench_network_connect [iterations]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/connect.h"
#include "support/proxies.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Median and mean connect time in microseconds over `iterations` connects.
std::pair<double, double> measure(const std::string &proxy, std::uint16_t target, int iterations) {
  std::vector<double> samples;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < iterations; ++i) {
          const auto start = Clock::now();
          auto stream =
              co_await network::connect_with_deadline("127.0.0.1", target, proxy, std::chrono::seconds(5));
          const auto end = Clock::now();
          if (!stream) {
            std::fprintf(stderr, "%s: %s\n", proxy.c_str(), stream.error().c_str());
            co_return;
          }
          samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
      },
      asio::detached);
  io.run();
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

}  // namespace

int main(int argc, char **argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  support::EchoServer target;
  support::Tinyproxy http;
  support::Microsocks socks;
  support::TestCa ca;
  const auto [cert, key] = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  support::Stunnel https(cert, key, http.port());
  ::setenv("SSL_CERT_FILE", ca.cert_path().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");

  const std::vector<std::pair<const char *, std::string>> kinds = {
      {"direct", ""},
      {"http", "http://127.0.0.1:" + std::to_string(http.port())},
      {"socks5", "socks5://127.0.0.1:" + std::to_string(socks.port())},
      {"https", "https://localhost:" + std::to_string(https.port())},
  };
  std::printf("connect + handshake on loopback, %d connections each\n", iterations);
  std::printf("%-8s %12s %12s %10s\n", "kind", "median us", "mean us", "x direct");
  double direct = 0;
  for (const auto &[name, proxy] : kinds) {
    const auto [median, mean] = measure(proxy, target.port(), iterations);
    if (direct == 0) direct = median;
    std::printf("%-8s %12.1f %12.1f %10.2f\n", name, median, mean, direct > 0 ? median / direct : 0.0);
  }
  // The roots are loaded for every connection; with a full system directory
  // beside the test CA that loading dominates.
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
  const auto [median, mean] = measure(kinds.back().second, target.port(), iterations / 4 + 1);
  std::printf("%-8s %12.1f %12.1f %10.2f   (SSL_CERT_DIR=/etc/ssl/certs as well)\n", "https", median, mean,
              direct > 0 ? median / direct : 0.0);
  return 0;
}
