#pragma once
// A point where a test tool waits for its test: when `fifo` is a FIFO that
// the test reads, the tool writes its process id there and waits until the
// test closes its end. Without a reader the open fails at once and nothing
// is held. Shared by the test and demo tools only.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace tools {

// False only when the id could not be told to the reader.
inline bool hold_while_read(const std::string &fifo) {
  const int hold = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold < 0) return true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool told = ::write(hold, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  pollfd gone{hold, 0, 0};  // POLLERR once the reader has closed its end
  while (told && (::poll(&gone, 1, -1) <= 0 || (gone.revents & (POLLERR | POLLHUP)) == 0)) {
  }
  ::close(hold);
  return told;
}

}  // namespace tools
