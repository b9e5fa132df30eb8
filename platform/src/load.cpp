/*
 * Tells callers whether fewer tasks are runnable than there are processors, using a kernel figure
 * sampled no more than about once every 5 ms. processor_to_spare compares the clock with the
 * shared time of the last sample; the caller that wins the exchange on it runs read_spare and
 * stores the answer, while the others return the stored one.
 */
#include "platform/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "proc_text.h"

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
  // Reading at offset 0 each time lets one descriptor stay open and still deliver current figures.
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  const auto fields = detail::split_fields(std::string_view(text, static_cast<std::size_t>(got)));
  if (fields.size() < 4) return false;
  const std::size_t slash = fields[3].find('/');
  std::uint32_t runnable = 0;
  if (slash == std::string_view::npos || !detail::parse_u32(fields[3].substr(0, slash), &runnable))
    return false;
  // With 8 processors, "3/512" gives true and "8/512" false.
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
