#include "support/process_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/ipc_fixtures.h"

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

std::vector<BlockedCall> blocked_calls(pid_t pid) {
  std::vector<BlockedCall> calls;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::istringstream line(read_text_file(it->path().string() + "/syscall"));
    BlockedCall call;
    std::string fds, count, limit;
    if (!(line >> call.number)) continue;
    call.thread = static_cast<pid_t>(std::stol(it->path().filename().string()));
    if (call.number == kPollCall && line >> fds >> count >> limit) {
      call.poll_count = static_cast<long>(std::stoul(count, nullptr, 16));
      call.poll_limit_ms = static_cast<long>(std::stoul(limit, nullptr, 16));
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace test_support
