#pragma once
// The test's end of a tool's hold point (tools/hold_point.h): a FIFO that
// the tool, once it gets there, writes its process id to and then waits on
// until the test lets go. So a test lets a peer go at the moment it chooses,
// not after a time that a busy machine can outlast.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"
#include "support/limits.h"

namespace test_support {

class ProcessHold {
 public:
  // Makes the FIFO, which `writer` (the tool's account) may open.
  explicit ProcessHold(std::filesystem::path fifo, uid_t writer = 0);
  ~ProcessHold();
  ProcessHold(const ProcessHold &) = delete;
  ProcessHold &operator=(const ProcessHold &) = delete;

  bool ok() const { return reader_.valid(); }
  const std::filesystem::path &path() const { return fifo_; }

  // The id of the process held, once one is, within `limit`.
  std::optional<pid_t> wait_held(std::chrono::milliseconds limit = kPeerLimit);
  // Lets the held process (and any later one) go on.
  void release();

 private:
  std::filesystem::path fifo_;
  platform::UniqueFd reader_;
};

}  // namespace test_support
