// The service's side of the manager: the dispatcher, the control handler
// and the status reports.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "errno_codes.h"
#include "platform/scm.h"
#include "scm_records.h"

namespace platform {

using detail::last_errno_error;

namespace {

// One service per process, as the program registers only one.
struct DispatcherState {
  std::mutex mutex;
  bool running = false;
  std::string name;
  std::filesystem::path status_path;
  ServiceControlHandler handler;
  int handle_id = 0;
};

DispatcherState &state() {
  static DispatcherState instance;
  return instance;
}

constexpr int kHandleId = 1;

// Started by the manager means: the manager's root-written launch record
// names this very process (pid and start time).
bool launched_by_manager(const detail::ServicePaths &paths) {
  auto text = detail::read_record(paths.launch, 0);
  if (!text) return false;
  auto launch = detail::parse_launch(*text);
  if (!launch || launch->pid != ::getpid()) return false;
  auto own_start = process_start_time(::getpid());
  return own_start && *own_start == launch->start_time;
}

std::uint32_t control_for_signal(int signal_number) {
  if (signal_number == kStopSignal) return kServiceControlStop;
  if (signal_number == kShutdownSignal) return kServiceControlShutdown;
  return 0;
}

void deliver_control(std::uint32_t control) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(state().mutex);
    handler = state().handler;
  }
  if (handler) handler(control);
}

// Reads control signals until the service main has finished. Only root and
// the service's own account may control it.
void control_loop(int signals, int finished) {
  pollfd waits[2] = {{signals, POLLIN, 0}, {finished, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_uid != 0 && info.ssi_uid != ::getuid()) continue;
    if (std::uint32_t control = control_for_signal(static_cast<int>(info.ssi_signo)))
      deliver_control(control);
  }
}

}  // namespace

Win32Result<void> start_service_ctrl_dispatcher(const std::filesystem::path &root, std::string_view name,
                                                ServiceMainFunction service_main) {
  if (!detail::valid_service_name(name) || !service_main) return win32_error(ERROR_INVALID_PARAMETER);
  detail::ServicePaths paths = detail::service_paths(root, name);
  if (!launched_by_manager(paths)) return win32_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard lock(state().mutex);
    if (state().running) return win32_error(ERROR_INVALID_PARAMETER);
    state().running = true;
    state().name = std::string(name);
    state().status_path = paths.status;
  }

  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, kStopSignal);
  sigaddset(&controls, kShutdownSignal);
  if (::pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) return win32_error(ERROR_INVALID_PARAMETER);
  UniqueFd signals(::signalfd(-1, &controls, SFD_CLOEXEC));
  UniqueFd finished(::eventfd(0, EFD_CLOEXEC));
  if (!signals || !finished) return last_errno_error();

  // The service main runs on this thread and the controls are read on one
  // of their own: the start then waits for no new thread, which a busy
  // machine can give its first turn only seconds later. A control that
  // comes before that thread runs waits in the signal descriptor.
  std::thread control_thread([&] { control_loop(signals.get(), finished.get()); });
  service_main();
  std::uint64_t one = 1;
  [[maybe_unused]] auto wrote = ::write(finished.get(), &one, sizeof one);
  control_thread.join();

  std::lock_guard lock(state().mutex);
  state().running = false;
  state().handler = nullptr;
  state().handle_id = 0;
  return {};
}

Win32Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                               ServiceControlHandler handler) {
  std::lock_guard lock(state().mutex);
  if (!state().running || state().name != name) return win32_error(ERROR_SERVICE_DOES_NOT_EXIST);
  state().handler = std::move(handler);
  state().handle_id = kHandleId;
  return ServiceStatusHandle{kHandleId};
}

Win32Result<void> set_service_status(ServiceStatusHandle handle, const ServiceStatus &status) {
  std::filesystem::path path;
  {
    std::lock_guard lock(state().mutex);
    if (handle.id == 0 || handle.id != state().handle_id) return win32_error(ERROR_INVALID_HANDLE);
    path = state().status_path;
  }
  detail::StatusRecord record{::getpid(), status};
  // A report counts only while its process lives, or as its last word just
  // after it ended, and the manager makes the status directory afresh for
  // every start: none has to outlive a crash of the machine, and waiting
  // for the disk before each one only holds back the start (and the stop)
  // on a machine whose disk is busy.
  return detail::write_record(path, detail::format_status(record), 0644, detail::Sync::kNone);
}

}  // namespace platform
