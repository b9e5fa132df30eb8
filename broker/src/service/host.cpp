#include "service/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <thread>
#include <vector>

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

// A multi-thread run time: the worker threads run the connection tasks,
// this thread waits for the main task.
common::Status run_on_runtime(platform::ServiceStatusHandle handle) {
  // The I/O thread only reads requests and writes replies: store and
  // processor work runs in pools of its own and every relayed session in
  // threads of its own. A second I/O thread was woken several times for
  // every request (each registration, each completion the first one
  // posted) only to find the work taken; with one, a completion posted
  // from the I/O thread stays on it without a wake-up.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  try {
    const unsigned count = 1;
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception &) {
    io.stop();
    for (auto &w : workers) w.join();
    return common::fail("无法启动服务运行时");
  }
  auto on_running = [handle] {
    report(handle, platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
           0, 0);
  };
  auto outcome = asio::co_spawn(io, run_main_loop(on_running, STOP_REQUESTED), asio::use_future);
  common::Status status = common::fail("无法启动服务运行时");
  try {
    status = outcome.get();
  } catch (const std::exception &) {
    status = common::fail("服务主任务异常结束");
  }
  work.reset();
  io.stop();
  for (auto &w : workers) w.join();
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
