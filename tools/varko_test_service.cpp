// A small service for the tests of the service manager and the pipe client:
// it runs under the manager's dispatcher, reports its states, serves the
// service pipe in one of a few fixed ways and stops when told to.
//
//   varko_test_service --service [--name=<service>] [--pipe=<mode>]
//                      [--stay-pending] [--linger-ms=<n>]
//                      [--hold-stop=<fifo>] [--hold-exit=<fifo>]
//   modes: none (default), close (read one frame, close without reply),
//          silent (read one frame, never answer), reply:<file> (read one
//          frame, answer with the bytes of <file> as they are)
// Stopped by a stop or shutdown control, it reports the control as its
// service-specific exit code; with --linger-ms its process stays that long
// after the report, as a service that is slow to exit. A hold (see
// hold_point.h) keeps it, once told to stop, from carrying the stop out
// (--hold-stop) or, after its stopped report, from exiting (--hold-exit)
// until the test lets go. Its system root comes from VARKO_SYSTEM_ROOT.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "hold_point.h"
#include "platform/pipe.h"
#include "platform/scm.h"

namespace {

struct Options {
  std::string name = "VarkoBroker";
  std::string pipe_mode = "none";
  bool stay_pending = false;
  int linger_ms = 0;
  std::string hold_stop;
  std::string hold_exit;
};

constexpr std::string_view kPipeName = "\\\\.\\pipe\\VarkoBroker-v1";

bool read_exactly(int fd, char *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 2000) <= 0) return false;
    ssize_t got = ::read(fd, data + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One frame: a four-byte big-endian length and the body.
void read_frame(int fd) {
  unsigned char header[4];
  if (!read_exactly(fd, reinterpret_cast<char *>(header), 4)) return;
  std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                       (std::size_t{header[2]} << 8) | header[3];
  if (length > 0x200000) return;
  std::vector<char> body(length);
  read_exactly(fd, body.data(), length);
}

void write_all(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, 2000) <= 0) return;
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

class TestService {
 public:
  TestService(Options options, std::string root) : options_(std::move(options)), root_(std::move(root)) {}

  void run() {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    auto handle = platform::register_service_ctrl_handler(options_.name, [this](std::uint32_t control) {
      if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
        control_ = control;
        std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(wake_, &one, sizeof one);
      }
      return 0u;
    });
    if (!handle) return;
    handle_ = *handle;
    report(platform::kServiceStartPending, 0, 0);

    platform::PipeServerInstance instance;
    if (options_.pipe_mode != "none") {
      auto created = platform::create_pipe_instance(root_, kPipeName, true);
      if (!created) {
        report(platform::kServiceStopped, 0, created.error());
        return;
      }
      instance = std::move(*created);
    }
    if (!options_.stay_pending) {
      report(platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown, 0);
    }
    serve(instance);
    if (!options_.hold_stop.empty()) (void)tools::hold_while_read(options_.hold_stop);
    report(platform::kServiceStopped, 0, 0, control_.load());
    if (options_.linger_ms > 0) ::poll(nullptr, 0, options_.linger_ms);
    if (!options_.hold_exit.empty()) (void)tools::hold_while_read(options_.hold_exit);
  }

 private:
  void report(std::uint32_t state, std::uint32_t controls, std::uint32_t win32_exit,
              std::uint32_t service_exit = 0) {
    platform::ServiceStatus status;
    status.current_state = state;
    status.controls_accepted = controls;
    status.win32_exit_code = win32_exit;
    status.service_specific_exit_code = service_exit;
    (void)platform::set_service_status(handle_, status);
  }

  void serve(const platform::PipeServerInstance &instance) {
    std::vector<platform::UniqueFd> held;  // connections of the silent mode
    for (;;) {
      pollfd waits[2] = {{wake_, POLLIN, 0}, {instance.native_listen_handle(), POLLIN, 0}};
      int count = waits[1].fd >= 0 ? 2 : 1;
      if (::poll(waits, count, -1) < 0) continue;
      if (waits[0].revents != 0) return;
      if (count == 2 && waits[1].revents != 0) {
        auto client = instance.accept_client();
        if (client) answer(std::move(*client), held);
      }
    }
  }

  void answer(platform::UniqueFd client, std::vector<platform::UniqueFd> &held) {
    read_frame(client.get());
    const std::string &mode = options_.pipe_mode;
    if (mode == "silent") {
      held.push_back(std::move(client));
    } else if (mode.rfind("reply:", 0) == 0) {
      std::ifstream in(mode.substr(6), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      write_all(client.get(), bytes);
    }
  }

  Options options_;
  std::string root_;
  platform::ServiceStatusHandle handle_;
  int wake_ = -1;
  std::atomic<std::uint32_t> control_{0};
};

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument.rfind("--name=", 0) == 0) options.name = argument.substr(7);
    if (argument.rfind("--pipe=", 0) == 0) options.pipe_mode = argument.substr(7);
    if (argument == "--stay-pending") options.stay_pending = true;
    if (argument.rfind("--linger-ms=", 0) == 0) options.linger_ms = std::atoi(argv[i] + 12);
    if (argument.rfind("--hold-stop=", 0) == 0) options.hold_stop = argument.substr(12);
    if (argument.rfind("--hold-exit=", 0) == 0) options.hold_exit = argument.substr(12);
  }
  const char *root = std::getenv("VARKO_SYSTEM_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "no system root\n");
    return 2;
  }
  TestService service(options, root);
  auto dispatched = platform::start_service_ctrl_dispatcher(root, options.name, [&] { service.run(); });
  if (!dispatched) {
    std::fprintf(stderr, "dispatcher failed: %u\n", dispatched.error());
    return 1;
  }
  return 0;
}
