/*
 * Looks up the service in a manager rooted at a directory and reads its state. Every query opens
 * the service through open_service_at, which reports a failure as a message and, on request, as a
 * numeric code. service_registered depends on that code, because the message does not separate a
 * missing service from a refused one.
 */
#include "service/service_query.h"

#include "common/windows_error.h"
#include "platform/errors.h"
#include "platform/root.h"

namespace service {

namespace {

constexpr std::string_view kManagerUnavailable = "无法访问服务管理器";
constexpr std::string_view kNotInstalled = "Varko 凭据服务尚未安装，请运行 Windows 安装程序";
constexpr std::string_view kNotRunning = "Varko 凭据服务未运行，请修复安装后重试";

}  // namespace

common::Result<platform::ServiceHandle> open_service_at(const std::filesystem::path &root,
                                                        std::uint32_t desired_access,
                                                        std::uint32_t *windows_error) {
  auto report = [&](std::uint32_t code) {
    if (windows_error) *windows_error = code;
  };
  // Cleared first, so that the caller's variable reads 0 on success whatever it held before.
  report(0);
  // The manager is the system root: without one there is nothing to open.
  if (root.empty() || !root.is_absolute()) {
    // An empty root is explained by the last error, which has to be read before another call
    // replaces it. A relative root gets a fixed code.
    std::uint32_t code = root.empty() ? platform::get_last_error() : platform::ERROR_INVALID_PARAMETER;
    report(code);
    return common::fail(common::with_windows_error(kManagerUnavailable, code));
  }
  platform::ServiceManager manager(root, platform::virtual_service_accounts());
  auto handle = manager.open_service(SERVICE_NAME, desired_access);
  if (!handle) {
    // A refused access reads the same as a missing service.
    report(handle.error());
    return common::fail(std::string(kNotInstalled));
  }
  return std::move(*handle);
}

common::Result<pid_t> running_service_pid_at(const std::filesystem::path &root) {
  auto handle = open_service_at(root, platform::kServiceQueryStatus);
  if (!handle) return std::move(handle).take_error();
  auto status = handle->query_status();
  // A process id of 0 or below is refused even in the running state: given to kill, it would
  // address a group of processes instead of one.
  if (!status || status->status.current_state != platform::kServiceRunning || status->process_id <= 0) {
    return common::fail(std::string(kNotRunning));
  }
  return status->process_id;
}

common::Result<platform::ServiceHandle> open_service(std::uint32_t desired_access,
                                                     std::uint32_t *windows_error) {
  return open_service_at(platform::system_root(), desired_access, windows_error);
}

common::Result<pid_t> running_service_pid() { return running_service_pid_at(platform::system_root()); }

bool stop_never_sent(const platform::ServiceStatus &status) {
  // Stop pending with the accept-stop bit still set is the unsent stop; with the bit clear, a stop
  // is really under way and this gives false.
  return status.current_state == platform::kServiceStopPending &&
         (status.controls_accepted & platform::kServiceAcceptStop) != 0;
}

bool service_counts_as_running() {
  auto handle = open_service(platform::kServiceQueryStatus);
  // A service that cannot be opened or queried counts as not running, so false is no proof that it
  // has stopped.
  if (!handle) return false;
  auto status = handle->query_status();
  if (!status || status->process_id <= 0) return false;
  return status->status.current_state == platform::kServiceRunning || stop_never_sent(status->status);
}

common::Result<bool> service_registered() {
  std::uint32_t open_error = 0;
  auto handle = open_service(platform::kServiceQueryStatus, &open_error);
  if (handle) return true;
  if (open_error == platform::ERROR_SERVICE_DOES_NOT_EXIST) return false;
  // The client's reading of any failure as "not installed" would send an
  // installer's caller to install what is there.
  return common::fail(common::with_windows_error("无法访问服务", open_error));
}

}  // namespace service
