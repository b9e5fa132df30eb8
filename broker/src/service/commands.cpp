#include "service/commands.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "admin/error_box.h"
#include "common/windows_error.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/scm.h"
#include "service/paths.h"
#include "service/service_query.h"
#include "windows/protected_paths.h"
#include "windows/security_descriptor.h"
#include "windows/token_identity.h"

namespace service {

namespace {

constexpr const char *kServiceAccount = "NT SERVICE\\VarkoBroker";
// Full control for LocalSystem and Administrators; Authenticated Users may
// only ask for the status.
constexpr const char *kServiceObjectSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;LC;;;AU)";

// The final native path of a Windows path, links followed.
std::optional<std::string> final_path(const std::string &windows_path) {
  std::string native;
  if (!platform::to_native_path(windows_path, &native)) return std::nullopt;
  std::error_code error;
  auto resolved = std::filesystem::canonical(native, error);
  if (error) return std::nullopt;
  return resolved.string();
}

// The running program must be the installed copy itself: a copy anywhere
// else could have been changed by anyone who can write there.
common::Status require_installed_copy(const std::string &installed) {
  std::string self;
  if (!platform::get_module_file_name(&self)) return common::fail("无法定位程序");
  std::error_code error;
  auto running = std::filesystem::canonical(self, error);
  if (error) return common::fail("无法定位程序");
  auto target = final_path(installed);
  if (!target) return common::fail("请先安装到 Program Files\\Varko");
  const std::filesystem::path installed_final(*target);
  if (!std::equal(running.begin(), running.end(), installed_final.begin(), installed_final.end())) {
    return common::fail("服务只能从受保护的安装目录注册");
  }
  return common::ok();
}

platform::ServiceConfig fixed_config(const std::string &program) {
  platform::ServiceConfig config;
  config.display_name = std::string(SERVICE_NAME);
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  config.binary = program;
  config.arguments = {"--service"};
  config.account = kServiceAccount;
  return config;
}

// Creates the service, or takes the existing one, and sets every fixed
// value on it.
common::Result<platform::ServiceHandle> register_service(const std::string &program) {
  std::string native;
  if (!platform::to_native_path(program, &native)) return common::fail("请先安装到 Program Files\\Varko");
  platform::ServiceManager manager(platform::system_root(), platform::virtual_service_accounts());
  auto config = fixed_config(native);
  (void)manager.create_service(SERVICE_NAME, config);
  auto handle = open_service(platform::kServiceAllAccess);
  if (!handle) return handle;
  if (auto changed = handle->change_config(config); !changed) {
    return common::fail(common::with_windows_error("无法配置服务", changed.error()));
  }
  if (auto identity = handle->set_sid_type(platform::kServiceSidTypeUnrestricted); !identity) {
    return common::fail(common::with_windows_error("无法配置服务身份", identity.error()));
  }
  auto descriptor = windows::security_descriptor_from_sddl(kServiceObjectSddl);
  if (!descriptor) return std::move(descriptor).take_error();
  if (auto secured = handle->set_security(*descriptor); !secured) {
    return common::fail(common::with_windows_error("无法保护服务配置", secured.error()));
  }
  return handle;
}

// A stop that its asker recorded with the manager and died before sending
// leaves a service that runs on while it reads stopping: asked again, the
// manager sends it. A stop under way is let end, never sent twice.
void ask_pending_stop_again(const platform::ServiceHandle &handle, const platform::ServiceStatus &status,
                            bool &asked) {
  if (asked || !stop_never_sent(status)) return;
  asked = true;
  (void)handle.control(platform::kServiceControlStop);
}

}  // namespace

common::Status stop_service(const platform::ServiceHandle &handle, StateWait wait,
                            const char *still_stopping) {
  std::uint32_t state = 0;
  std::uint32_t refused = 0;
  bool asked_again = false;
  (void)wait_for_service_state(wait, [&] {
    auto status = handle.query_status();
    if (!status) return true;
    state = status->status.current_state;
    // A service still starting refuses the control: it is asked once it
    // runs. One that was asked already is reported stopping, not running.
    ask_pending_stop_again(handle, status->status, asked_again);
    if (state != platform::kServiceRunning) return state == platform::kServiceStopped;
    auto asked = handle.control(platform::kServiceControlStop);
    if (asked) {
      // Sent just now: nothing to ask again.
      asked_again = true;
      return false;
    }
    // Refused while it still runs, not because it has just stopped.
    auto again = handle.query_status();
    if (again && again->status.current_state == platform::kServiceRunning) refused = asked.error();
    return refused != 0;
  });
  if (refused != 0) return common::fail(common::with_windows_error("无法停止服务", refused));
  // Nothing asked a service that never got to run: it runs on.
  if (state == platform::kServiceStartPending) return common::fail(kStillStartingText);
  if (state != platform::kServiceStopped) return common::fail(still_stopping);
  return common::ok();
}

common::Status let_stop_end(StateWait wait, bool ask_to_stop) {
  VARKO_TRY(require_elevated("管理服务需要管理员权限"));
  auto handle = open_service(platform::kServiceStop | platform::kServiceQueryStatus);
  if (!handle) return std::move(handle).take_error();
  if (ask_to_stop) return stop_service(*handle, wait, kStopOutlastsWaitText);
  bool asked_again = false;
  const bool ended = wait_for_service_state(wait, [&] {
    auto status = handle->query_status();
    if (!status) return true;
    if (status->status.current_state != platform::kServiceStopPending) return true;
    ask_pending_stop_again(*handle, status->status, asked_again);
    return false;
  });
  if (!ended) return common::fail(kStopOutlastsWaitText);
  return common::ok();
}

bool wait_for_service_state(StateWait wait, const std::function<bool()> &reached) {
  using Clock = std::chrono::steady_clock;
  // The wait is for `checks` pauses of one interval, as a loop of looks and
  // sleeps would be; only the pauses count, and none beyond its interval. A
  // machine too busy to run this process, or a tracer holding it, then does
  // not use up the service's time: the wait stretches with this process, as
  // the service's start does. A look woken by a change counts at least a
  // tenth of an interval, so a status that keeps changing cannot keep it
  // going for ever.
  const Clock::duration patience = wait.checks * wait.interval;
  const Clock::duration least = wait.interval / 10;
  Clock::duration waited{};
  for (;;) {
    // Watching first: a change right after the look still wakes the wait.
    platform::ServiceStatusWatch watch(platform::system_root(), SERVICE_NAME);
    if (reached()) return true;
    if (waited >= patience) return false;
    if (!watch.valid()) {
      std::this_thread::sleep_for(wait.interval);
      waited += wait.interval;
      continue;
    }
    const auto start = Clock::now();
    const bool changed = watch.wait_until(start + wait.interval);
    waited +=
        changed ? std::clamp<Clock::duration>(Clock::now() - start, least, wait.interval) : wait.interval;
  }
}

bool wait_until_running(StateWait wait) {
  return wait_for_service_state(wait, [] { return running_service_pid().has_value(); });
}

common::Status run_install(StateWait wait) {
  VARKO_TRY(require_elevated("安装服务需要管理员权限"));
  auto program = installed_broker_path();
  if (!program) return std::move(program).take_error();
  auto directory = windows_parent(*program);
  if (!directory) return common::fail("安装目录无效");
  VARKO_TRY(windows::verify_protected_path(*directory, "", false));
  VARKO_TRY(windows::verify_protected_path(*program, "", false));
  VARKO_TRY(require_installed_copy(*program));

  auto handle = register_service(*program);
  if (!handle) return std::move(handle).take_error();
  auto account = windows::service_account_sid();
  if (!account) return std::move(account).take_error();
  auto data = service_data_dir();
  if (!data) return std::move(data).take_error();
  VARKO_TRY(windows::create_protected_directory(*data, *account));
  // A service that reads stopping cannot be started: its stop ends first
  // (asked again where its asker died before sending it).
  VARKO_TRY(let_stop_end(wait, false));

  if (auto started = handle->start();
      !started && started.error() != platform::ERROR_SERVICE_ALREADY_RUNNING) {
    return common::fail(common::with_windows_error("无法启动服务", started.error()));
  }
  if (!wait_until_running(wait)) return common::fail("凭据服务未能启动，请修复安装");
  return common::ok();
}

common::Status run_stop_or_uninstall(bool uninstall, StateWait wait) {
  VARKO_TRY(require_elevated("管理服务需要管理员权限"));
  std::uint32_t open_error = 0;
  auto handle = open_service(
      platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus, &open_error);
  if (!handle) {
    // Nothing registered: nothing to stop or remove.
    if (open_error == platform::ERROR_SERVICE_DOES_NOT_EXIST) return common::ok();
    return std::move(handle).take_error();
  }
  VARKO_TRY(stop_service(*handle, wait, kStillStoppingText));
  if (!uninstall) return common::ok();
  if (auto removed = handle->remove(); !removed) {
    return common::fail(common::with_windows_error("无法卸载服务", removed.error()));
  }
  return common::ok();
}

common::Status run_repair() {
  VARKO_TRY(require_elevated("修复服务需要管理员权限"));
  auto program = installed_broker_path();
  if (!program) return std::move(program).take_error();
  auto data = service_data_dir();
  if (!data) return std::move(data).take_error();
  std::string prompt = "将重新注册并启动 VarkoBroker 服务。\n\n账号：NT SERVICE\\VarkoBroker\n程序：" +
                       *program + "\n数据：" + *data + "\n\n已有受保护凭据保留。确认修复？";
  if (!admin::confirm_box("Varko 凭据服务修复", prompt)) return common::fail("已取消服务修复");
  return run_install();
}

}  // namespace service
