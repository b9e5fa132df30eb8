#pragma once
// The test's end of a tool's hold point (tools/hold_point.h): a FIFO that
// the tool, once it gets there, writes its process id to and then waits on
// until the test lets go. So a test lets a peer go at the moment it chooses,
// not after a time that a busy machine can outlast.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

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

// What a thread of a process waits in, read from /proc: the system call
// number and, for poll, how many descriptors and its time limit in
// milliseconds (kPollForever for none). A test tells from it where a peer
// is waiting, rather than guessing from the time.
inline constexpr long kPollCall = 7;
inline constexpr long kPollForever = 0xffffffff;
struct BlockedCall {
  pid_t thread = 0;
  long number = -1;
  long poll_count = -1;
  long poll_limit_ms = -1;
  // Where the poll's descriptors are in the process's memory.
  std::uint64_t poll_fds = 0;
};
// The calls every thread of `pid` is in just now.
std::vector<BlockedCall> blocked_calls(pid_t pid);

// Whether a signal sent to the process `pid` as a whole waits in it, not yet
// taken (its shared pending set in /proc): a control signal that a service
// blocks to read in order, sent while it carries out another, stays there.
bool signal_pending(pid_t pid, int signal_number);

// One descriptor that a poll waits on, and what it stands for.
struct PolledDescriptor {
  int fd = -1;
  // For an inotify descriptor, the inode numbers of what it watches.
  std::vector<ino_t> watched_inodes;
  // For a pidfd, the process it refers to.
  pid_t process = 0;
};
// The descriptors of the poll that `call` (a call of `pid` in poll) waits
// on, read from the process's memory and /proc; empty when the thread is no
// longer in that very call once they are read.
std::vector<PolledDescriptor> polled_descriptors(pid_t pid, const BlockedCall &call);

}  // namespace test_support
