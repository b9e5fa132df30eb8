#include "service/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "platform/root.h"
#include "platform/scm.h"
#include "service/main_task.h"
#include "service/service_query.h"

namespace service {

namespace asio = boost::asio;

std::atomic<bool> STOP_REQUESTED{false};

namespace {

void report(platform::ServiceStatusHandle handle, std::uint32_t state, std::uint32_t accepted,
            std::uint32_t exit_code, std::uint32_t wait_hint) {
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = accepted;
  status.win32_exit_code = exit_code;
  status.wait_hint = wait_hint;
  (void)platform::set_service_status(handle, status);
}

// Drives the main task and keeps its outcome.
asio::awaitable<void> drive_main_task(std::function<void()> on_running, common::Status *outcome) {
  *outcome = co_await run_main_loop(std::move(on_running), STOP_REQUESTED);
}

// The run time has one I/O thread, and it is this one, which also drives
// the main task. The I/O thread only reads requests and writes replies:
// store and processor work runs in pools of its own and every relayed
// session in threads of its own. A second I/O thread was woken several
// times for every request (each registration, each completion the first
// one posted) only to find the work taken; with one, a completion posted
// from the I/O thread stays on it without a wake-up. Nor is the I/O thread
// a new one: on a busy machine a new thread can wait seconds for its first
// turn, and the start would wait with it before it reports running.
common::Status run_on_runtime(platform::ServiceStatusHandle handle) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception &) {
    return common::fail("无法启动服务运行时");
  }
  auto on_running = [handle] {
    report(handle, platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
           0, 0);
  };
  common::Status status = common::fail("服务主任务异常结束");
  // Whatever is left once the main task has ended (connection tasks it
  // aborted) goes with the run time.
  asio::co_spawn(*io, drive_main_task(on_running, &status), [&io](std::exception_ptr) { io->stop(); });
  try {
    io->run();
  } catch (const std::exception &) {
    status = common::fail("服务主任务异常结束");
  }
  return status;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control) {
  if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
    STOP_REQUESTED.store(true, std::memory_order_relaxed);
  }
  return 0;
}

void service_main() {
  auto handle = platform::register_service_ctrl_handler(SERVICE_NAME, control_handler);
  if (!handle) return;
  report(*handle, platform::kServiceStartPending, 0, 0, 10000);
  // The error text is dropped: the service writes no log.
  const common::Status outcome = run_on_runtime(*handle);
  report(*handle, platform::kServiceStopped, 0, outcome ? 0 : 1, 0);
}

common::Status run_service() {
  auto dispatched =
      platform::start_service_ctrl_dispatcher(platform::system_root(), SERVICE_NAME, service_main);
  if (!dispatched) return common::fail("必须由 Windows 服务管理器启动凭据服务");
  return common::ok();
}

}  // namespace service
