#pragma once
// State shared by the desktop-facing thread, the upstream thread and the
// coordinator of one pipe connection. Everything else each thread keeps to
// itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/relay_queue.h"

namespace proxy {

struct PipeSessionLimits {
  // A refused login attempt is answered no sooner than this after its request.
  std::chrono::milliseconds rejection_delay{1000};
  // The first login request after this many refusals ends the session.
  unsigned max_refusals = 10;
  // The session ends when nothing has arrived from the desktop for this long.
  std::chrono::milliseconds inactivity{600'000};
  // Limit for opening the upstream channel of one desktop channel.
  std::chrono::milliseconds upstream_open{15'000};
  // Relayed channel pairs at a time.
  std::size_t max_relays = 32;
  // Events in flight per channel pair and direction, counting the one the
  // other thread is passing on. Each holds at most what libssh had taken in
  // (the read-ahead, see ChannelSource). With one, every event waits for two
  // thread wake-ups in turn, and a busy machine relayed a third slower.
  std::size_t queue_capacity = 4;
  // Upstream keep-alive: a request after this long without anything from the
  // server; the upstream session ends when more than `keepalive_limit` of
  // them are unanswered as the next falls due.
  std::chrono::milliseconds keepalive_interval{30'000};
  unsigned keepalive_limit = 3;
};

struct PipeShared {
  explicit PipeShared(PipeSessionLimits limits) : limits(limits) {}

  const PipeSessionLimits limits;
  LoopWake desktop_wake;
  LoopWake target_wake;

  std::mutex mutex;
  // The desktop thread asks for one upstream channel at a time...
  bool open_requested = false;
  // ...and the upstream thread answers with the pair's link, or nullptr.
  std::optional<std::shared_ptr<RelayLink>> open_result;
  // Description of the disconnect sent to the desktop when asked to stop.
  std::string stop_reason;

  std::atomic<bool> stop{false};
  // The upstream session can carry nothing more.
  std::atomic<bool> target_ended{false};

  void request_stop(std::string reason) {
    {
      std::lock_guard lock(mutex);
      if (!stop.load()) stop_reason = std::move(reason);
      stop.store(true);
    }
    desktop_wake.signal();
    target_wake.signal();
  }
};

}  // namespace proxy
