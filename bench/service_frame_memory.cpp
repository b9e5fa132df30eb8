// Peak memory of the real installed service while 64 clients at once each
// send one request frame of the largest length, 2 MiB. Baseline: frames
// whose body is one long string, whose tree costs about the frame itself.
// Measured: frames whose body is one array of a million one-digit values,
// and frames of as many such values as the reader still admits.
// For each, three rounds: the peak resident set of the round (VmHWM, reset
// before it) and the resident set after it; then the ratio of the peaks.
//
//   bench_service_frame_memory   (as root; VARKO_BUILD_DIR=<build tree>
//                                 measures the service of another build)

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/pipe.h"
#include "protocol/envelope.h"
#include "support/installed_broker.h"
#include "support/isolated_run.h"
#include "windows/protected_pipe.h"

namespace {

constexpr int kClients = 64;

// Resets VmHWM to the current resident set.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string framed(const std::string &body) {
  auto header = protocol::frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(header.begin(), header.end()) + body;
}

// {"version":2,"body":<value>} of exactly the largest length; `fill` makes
// the value from the room left.
template <class Fill>
std::string largest_frame(Fill fill) {
  const std::string head = R"({"version":2,"body":)";
  return framed(head + fill(protocol::MAX_MESSAGE_BYTES - head.size() - 1) + "}");
}

std::string one_long_string(std::size_t room) { return "\"" + std::string(room - 2, 'x') + "\""; }

std::string million_values(std::size_t room) {
  std::string array = "[0";
  while (array.size() + 3 <= room) array += ",0";
  return array + std::string(room - array.size() - 1, ' ') + "]";
}

// As many one-digit values as the reader admits in a frame of this length,
// padded with blanks: the costliest tree a frame can still make.
std::string values_at_the_allowance(std::size_t room) {
  const std::size_t admitted =
      common::json::kValueAllowance + protocol::MAX_MESSAGE_BYTES / common::json::kBytesPerValue;
  const std::size_t elements = admitted - 3;  // the envelope, its version and the array count too
  std::string array = "[0";
  for (std::size_t i = 1; i < elements && array.size() + 3 <= room; ++i) array += ",0";
  return array + std::string(room - array.size() - 1, ' ') + "]";
}

// Sends the frame and waits until the service closes the connection (it
// answers none of these). False when the frame could not be sent whole.
bool send_frame(const std::string &root, const std::string &frame) {
  auto client = platform::open_pipe_client(root, windows::SERVICE_PIPE_NAME);
  if (!client) return false;
  int fd = client->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  return true;
}

struct Round {
  long peak_kb;
  long after_kb;
  int unsent;
  double seconds;
};

Round run_round(const std::string &root, pid_t pid, const std::string &frame) {
  reset_peak(pid);
  std::atomic<int> unsent = 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      if (!send_frame(root, frame)) ++unsent;
    });
  for (auto &client : clients) client.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {test_support::proc_status_kb(pid, "VmHWM:"), test_support::proc_status_kb(pid, "VmRSS:"),
          unsent.load(), took.count()};
}

long measure(const char *name, const std::string &root, pid_t pid, const std::string &frame) {
  long peak = 0;
  for (int round = 1; round <= 3; ++round) {
    Round r = run_round(root, pid, frame);
    std::printf("%-24s round %d: peak VmHWM=%7ld kB  VmRSS after=%7ld kB  %.2f s", name, round, r.peak_kb,
                r.after_kb, r.seconds);
    if (r.unsent > 0) std::printf("  (%d frames not sent whole)", r.unsent);
    std::printf("\n");
    peak = std::max(peak, r.peak_kb);
  }
  return peak;
}

}  // namespace

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  auto installed = test_support::install_for_benchmark();
  if (!installed) return 1;
  pid_t pid = installed->service().pid();
  if (pid <= 0) {
    std::printf("service process not found\n");
    return 1;
  }
  std::printf("%d clients at once, one %zu-byte frame each\n", kClients,
              static_cast<std::size_t>(protocol::MAX_MESSAGE_BYTES));
  std::printf("idle: VmRSS=%ld kB\n", test_support::proc_status_kb(pid, "VmRSS:"));
  long baseline = measure("one long string", installed->root(), pid, largest_frame(one_long_string));
  long values = measure("a million small values", installed->root(), pid, largest_frame(million_values));
  long admitted =
      measure("values at the allowance", installed->root(), pid, largest_frame(values_at_the_allowance));
  std::printf("peak: values at the allowance %ld kB (%.1f MB), ratio %.2f\n", admitted, admitted / 1024.0,
              static_cast<double>(admitted) / static_cast<double>(baseline));
  std::printf("peak: long string %ld kB, million values %ld kB (%.1f MB), ratio %.2f\n", baseline, values,
              values / 1024.0, static_cast<double>(values) / static_cast<double>(baseline));
  return 0;
}
