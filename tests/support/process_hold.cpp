#include "support/process_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test_support {

ProcessHold::ProcessHold(std::filesystem::path fifo, uid_t writer) : fifo_(std::move(fifo)) {
  ::unlink(fifo_.c_str());
  if (::mkfifo(fifo_.c_str(), 0600) != 0 || ::chown(fifo_.c_str(), writer, static_cast<gid_t>(-1)) != 0)
    return;
  reader_ = platform::UniqueFd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

ProcessHold::~ProcessHold() {
  release();
  ::unlink(fifo_.c_str());
}

std::optional<pid_t> ProcessHold::wait_held(std::chrono::milliseconds limit) {
  if (!reader_) return std::nullopt;
  pollfd held{reader_.get(), POLLIN, 0};
  if (::poll(&held, 1, in_ms(limit)) != 1 || (held.revents & POLLIN) == 0) return std::nullopt;
  char text[32] = {};
  if (::read(reader_.get(), text, sizeof text - 1) <= 0) return std::nullopt;
  const int pid = std::atoi(text);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void ProcessHold::release() { reader_.reset(); }

}  // namespace test_support
