/*
 * Sorts an internal failure text into a user message, a phase and a code by searching it for fixed
 * pieces of text. classify_failure tries kTextRules, then the desktop markers, then kLateRules,
 * and falls back to the option that was run. The needles are parts of error texts written
 * elsewhere in the installer, such as the cancel text of close_desktops, so rewording an error
 * there can change its class.
 */
#include "installation/diagnostics.h"

#include <initializer_list>

namespace installation::diagnostics {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

struct TextRule {
  std::initializer_list<std::string_view> needles;
  const char *phase;
  const char *code;
  const char *message;
};

// One needle found is enough, and the first matching row wins.
const TextRule kTextRules[] = {
    {{"原调用进程已退出"}, "caller", "caller_exited", "原调用进程已退出，请从当前桌面重新启动安装包。"},
    {{"会话 0", "系统或服务账号", "当前登录会话", "原进程会话"},
     "caller",
     "caller_session_rejected",
     "当前账号或会话不支持交互式安装，请在已登录的桌面会话中重试。"},
    {{"关联令牌", "令牌状态异常", "用户身份不一致", "身份已变化", "不是本机管理员"},
     "caller",
     "caller_identity_mismatch",
     "无法确认原调用用户身份，请从当前桌面重新启动安装或更新。"},
    {{"签名", "验签"}, "verify", "signature_invalid", "安装包签名验证失败，请从官方发布页重新下载安装包。"},
    {{"更新已取消"}, "confirm", "update_cancelled", "应用更新已取消。"},
    {{"用户取消关闭旧桌面"}, "confirm", "desktop_close_cancelled", "已取消关闭旧 Varko，安装未继续。"},
};

// Tried after the desktop markers because these needles are short, general words. The row for
// "自动恢复失败" must stay above the one for "恢复", which it contains, or its own message would never be
// chosen.
const TextRule kLateRules[] = {
    {{"超时"}, "execute", "timeout", "安装或更新操作超时，请重试并检查系统状态。"},
    {{"自动恢复失败", "恢复材料已保留"},
     "rollback",
     "rollback_failed",
     "部署失败且自动恢复未完成。恢复材料已保留，请查看后台安装日志。"},
    {{"恢复"}, "rollback", "rollback_failed", "自动恢复未完成。恢复材料已保留，请查看后台安装日志。"},
};

const char *const kUnverifiedDesktopMessage =
    "无法核实旧 Varko 进程状态，操作已停止。请退出 Varko、托盘及相关 MCP 进程后重试；详细信息见 "
    "%ProgramData%\\Varko\\logs。";
const char *const kRemainingDesktopMessage =
    "旧 Varko 进程未能完全退出，操作已停止。请退出 Varko、托盘及相关 MCP 进程后重试；详细信息见 "
    "%ProgramData%\\Varko\\logs。";

FailureClass desktop_exit_class(std::string_view error) {
  static const std::pair<std::string_view, const char *> kMarkers[] = {
      {"[desktop_scan_failed]", "desktop_scan_failed"},
      {"[desktop_inspect_failed]", "desktop_inspect_failed"},
      {"[desktop_wait_failed]", "desktop_wait_failed"},
      {"[desktop_exit_remaining]", "desktop_exit_remaining"},
  };
  // Stands when no marker in the table is found, as with "[desktop_exit_timeout]" or a bare
  // "旧桌面未能退出".
  std::string code = "desktop_exit_timeout";
  for (const auto &[marker, marker_code] : kMarkers) {
    if (error.find(marker) != std::string_view::npos) {
      code = marker_code;
      break;
    }
  }
  // These two codes mean that the state of the processes is unknown, so the message must not claim
  // that one is still running.
  const bool unverified = code == "desktop_scan_failed" || code == "desktop_inspect_failed";
  std::string message = unverified ? kUnverifiedDesktopMessage : kRemainingDesktopMessage;
  return {std::move(message), "close_desktop", std::move(code)};
}

FailureClass option_class(std::string_view option) {
  if (option == "--deploy-desktop") {
    return {"Varko 部署未完成。安装工具已按事务状态处理原版本，请查看后台安装日志后重试。", "deploy",
            "deploy_failed"};
  }
  if (option == "--launch-desktop") {
    return {"安装已完成，但无法启动 Varko。请从安装目录或快捷方式手动启动。", "launch", "launch_failed"};
  }
  if (option == "--remove-desktop") {
    return {"卸载未完成，请查看后台安装日志后重试。", "uninstall", "uninstall_failed"};
  }
  if (option == "--desktop-candidates") {
    return {"无法验证安装调用者，请从当前桌面重新启动安装包。", "caller", "caller_validation_failed"};
  }
  if (option == "--update") return {"应用更新未完成，请查看后台日志后重试。", "update", "update_failed"};
  return {"安装操作未完成，请查看后台安装日志后重试。", "execute", "unexpected"};
}

}  // namespace

// For example, "用户取消关闭旧桌面，安装未继续" gives desktop_close_cancelled under whichever option, while a
// text without any needle under --update gives update_failed.
FailureClass classify_failure(std::string_view option, std::string_view error) {
  for (const auto &rule : kTextRules) {
    if (contains_any(error, rule.needles)) return {rule.message, rule.phase, rule.code};
  }
  if (contains_any(error, {"[desktop_", "旧桌面未能退出"})) return desktop_exit_class(error);
  for (const auto &rule : kLateRules) {
    if (contains_any(error, rule.needles)) return {rule.message, rule.phase, rule.code};
  }
  return option_class(option);
}

}  // namespace installation::diagnostics
