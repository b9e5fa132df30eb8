#pragma once
// How long a test waits for another process to do what it will do (a
// server's log line, a service's start, a window, a reply) before it gives
// up. Generous: on a busy machine (a load of 40 on 8 cores) a peer that is
// fine can be held back for many seconds, and a test that passes never waits
// this long. Waits for something that must not happen use short times of
// their own.

#include <poll.h>

#include <chrono>

namespace test_support {

inline constexpr std::chrono::seconds kPeerLimit{60};
// A whole program run (an installer mode, a tool) before it counts as hung.
inline constexpr std::chrono::seconds kProgramLimit{180};

// A limit as the milliseconds that poll() and libssh's timeouts take.
constexpr int in_ms(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

// Asks `probe` every 20 ms until it answers true or `limit` has passed, for
// a state a test can look at but is not told of (a window's size, a
// process's end); true when it did.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = kPeerLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace test_support
