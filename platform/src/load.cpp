#include "platform/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kSampleEvery = std::chrono::milliseconds(5);

// The fourth field of /proc/loadavg is "runnable/total"; the runnable count
// includes the task that reads it.
bool read_spare() {
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  if (fd < 0) return false;
  char text[128];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  std::string_view line(text, static_cast<std::size_t>(got));
  for (int field = 0; field < 3; ++field) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    line.remove_prefix(blank + 1);
  }
  unsigned runnable = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), runnable);
  if (ec != std::errc() || end == line.data() + line.size() || *end != '/') return false;
  return runnable < processors;
}

std::atomic<Clock::rep> sampled_at{0};
std::atomic<bool> spare{false};

}  // namespace

bool processor_to_spare() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = sampled_at.load(std::memory_order_relaxed);
  // One caller samples; the others take the last sample meanwhile.
  if (now - last >= kSampleEvery.count() &&
      sampled_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    spare.store(read_spare(), std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

}  // namespace platform
