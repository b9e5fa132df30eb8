/*
 * Keeps a peer process stopped at a FIFO and tells from /proc what its threads wait in. A
 * ProcessHold owns the read end: the peer writes its process id there, wait_held() reads it, and
 * closing the read end lets the peer go. blocked_calls() gives the system call of each thread, and
 * polled_descriptors() takes one of those calls that is a poll and follows it into the process's
 * memory. Processes run on while they are looked at, so a result describes one moment only.
 */
#include "support/process_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/ipc_fixtures.h"

namespace test_support {

ProcessHold::ProcessHold(std::filesystem::path fifo, uid_t writer) : fifo_(std::move(fifo)) {
  ::unlink(fifo_.c_str());
  // A group of -1 leaves the group as it is. On failure reader_ stays empty, which ok() reports.
  if (::mkfifo(fifo_.c_str(), 0600) != 0 || ::chown(fifo_.c_str(), writer, static_cast<gid_t>(-1)) != 0)
    return;
  // Without O_NONBLOCK this open would block until a writer came.
  reader_ = platform::UniqueFd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

ProcessHold::~ProcessHold() {
  release();
  ::unlink(fifo_.c_str());
}

bool signal_pending(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The mask is hexadecimal with signal n at bit n - 1: SIGTERM (15) alone reads 4000, and
    // shifted right by 14 that gives 1.
    if (line.rfind("ShdPnd:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
  }
  return false;
}

std::optional<pid_t> ProcessHold::wait_held(std::chrono::milliseconds limit) {
  if (!reader_) return std::nullopt;
  pollfd held{reader_.get(), POLLIN, 0};
  // A writer that left without writing raises POLLHUP alone, which is no held process.
  if (::poll(&held, 1, in_ms(limit)) != 1 || (held.revents & POLLIN) == 0) return std::nullopt;
  char text[32] = {};
  // One byte stays zero, so that atoi finds the end of the text.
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
    // A running thread shows the word "running" here and one that has ended shows nothing; neither
    // starts with a number, so both are left out.
    if (!(line >> call.number)) continue;
    call.thread = static_cast<pid_t>(std::stol(it->path().filename().string()));
    if (call.number == kPollCall && line >> fds >> count >> limit) {
      // The arguments are in hexadecimal: a limit of 5000 ms reads 0x1388.
      call.poll_fds = std::stoull(fds, nullptr, 16);
      call.poll_count = static_cast<long>(std::stoul(count, nullptr, 16));
      call.poll_limit_ms = static_cast<long>(std::stoul(limit, nullptr, 16));
    }
    calls.push_back(call);
  }
  return calls;
}

namespace {

// What /proc/<pid>/fdinfo says of one descriptor: an inotify descriptor
// has a line "inotify wd:N ino:<hex> ..." for each watch, a pidfd a line
// "Pid:\t<pid>".
PolledDescriptor describe(pid_t pid, int fd) {
  PolledDescriptor described;
  described.fd = fd;
  std::istringstream info(read_text_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("inotify ", 0) == 0) {
      const auto at = line.find(" ino:");
      if (at != std::string::npos)
        described.watched_inodes.push_back(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    } else if (line.rfind("Pid:", 0) == 0) {
      described.process = static_cast<pid_t>(std::stol(line.substr(4)));
    }
  }
  return described;
}

}  // namespace

std::vector<PolledDescriptor> polled_descriptors(pid_t pid, const BlockedCall &call) {
  // The count comes from another process, so it is bounded before it sizes a buffer.
  if (call.number != kPollCall || call.poll_count <= 0 || call.poll_count > 16) return {};
  const std::string syscall =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(call.thread) + "/syscall";
  // Taken before the memory is read, to be compared with the same file afterwards.
  const std::string before = read_text_file(syscall);
  std::vector<pollfd> fds(static_cast<std::size_t>(call.poll_count));
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return {};
  const auto size = static_cast<ssize_t>(fds.size() * sizeof(pollfd));
  const bool read =
      ::pread(memory, fds.data(), static_cast<std::size_t>(size), static_cast<off_t>(call.poll_fds)) == size;
  ::close(memory);
  if (!read) return {};
  std::vector<PolledDescriptor> described;
  for (const pollfd &entry : fds) described.push_back(describe(pid, entry.fd));
  // The same call still: what was read belongs to it.
  if (read_text_file(syscall) != before) return {};
  return described;
}

}  // namespace test_support
