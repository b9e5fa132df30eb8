#pragma once
// The elevated `--update <ticket>` mode: checks the ticket, the caller and
// the package again, asks the user, runs the verified installer, logs the
// outcome and always releases the ticket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/manifest.h"

namespace update {

inline constexpr char kUpdateNeedsAdmin[] = "更新需要管理员权限";
inline constexpr char kUpdateRequestInvalid[] = "更新请求无效";
inline constexpr char kCallerChanged[] = "更新调用者身份已变化，请重新检查更新";
inline constexpr char kPackageUnavailable[] = "更新包不可用";
inline constexpr char kPackageReadFailed[] = "更新包读取失败";
inline constexpr char kPackageOversized[] = "更新包过大";
inline constexpr char kUpdateCancelled[] = "更新已取消";
inline constexpr char kTicketUsed[] = "更新请求已使用";
inline constexpr char kInstallerNotRun[] = "无法运行已验证的安装程序";
inline constexpr char kReleaseRuntimeFailed[] = "无法启动更新票据清理";
inline constexpr char kConsentTitle[] = "Varko 安全更新";

// The verified user who staged the update.
struct UpdateCaller {
  std::string sid;
  std::string mode;  // "standard", "linkedStandard" or "alwaysElevated"
  std::uint32_t session = 0;
};

// One line of the installation log, as the update mode fills it.
struct UpdateLogRecord {
  std::string operation_id;
  std::string mode = "update";
  std::string phase;
  std::chrono::milliseconds elapsed{0};
  std::string result;
  std::string code;
  std::optional<std::string> caller_mode;
  std::optional<std::uint32_t> session;
  std::int32_t exit_code = 0;
  std::optional<std::string> detail;
};

// What the mode takes from its neighbours; tests replace each piece.
struct UpdateModeServices {
  std::function<common::Result<UpdateCaller>(std::uint32_t caller_pid)> verify_caller;
  // True only for an explicit Yes.
  std::function<bool(std::string_view text, std::string_view title)> ask_consent;
  std::function<void(const UpdateLogRecord &record)> write_log;
  // One release request through the service.
  std::function<common::Status(const std::string &ticket)> release_through_service;
  std::function<void(std::chrono::milliseconds)> pause;
  // Seconds since the epoch, against which the ticket's expiry is read.
  std::function<common::Result<std::uint64_t>()> now = unix_now;

  static UpdateModeServices production();
};

// Applies a staged signed update. A user who declines gets exactly
// "更新已取消".
common::Status run_update_mode(const std::string &ticket);
common::Status run_update_mode_with(const std::string &ticket, const UpdateModeServices &services);

// The consent question for a caller of this mode.
std::string consent_text(std::string_view caller_mode);

// The failure text of an installer that did not end with 0; the code is
// shown as a signed 32-bit number.
std::string installer_failure_text(std::uint32_t exit_code);

}  // namespace update
