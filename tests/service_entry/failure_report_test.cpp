// How a failed mode reaches the user: result file, standard error, error
// box and exit code, in that order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installation/diagnostics.h"
#include "service/entry.h"

namespace {

using Args = std::vector<std::string>;

// All outputs share one list, so comparing it checks the order between them as well as their
// texts.
struct Recorded {
  std::vector<std::string> events;
};

// The first three callbacks write into r, which must outlive the returned object. The message
// mapping adds no event of its own; its "class(...)" wrapper shows up inside the box text, which
// tells a mapped message from a raw one.
service::FailureOutput recording_output(Recorded &r) {
  return service::FailureOutput{
      .write_installer_result =
          [&r](const std::string &option, const std::string &text) {
            r.events.push_back("result:" + option + ":" + text);
          },
      .write_standard_error = [&r](const std::string &text) { r.events.push_back("stderr:" + text); },
      .show_error_box = [&r](const std::string &text) { r.events.push_back("box:" + text); },
      .update_user_message = [](const std::string &text) { return "class(" + text + ")"; },
  };
}

TEST(FailureReport, OutputsAndExitCodePerOption) {
  struct Case {
    Args args;
    std::string text;
    std::vector<std::string> events;
    int exit_code;
  };
  const std::string d = service::kDefaultMessage;
  // The first argument picks the outputs even when the command line as a whole was refused:
  // "--repair x" still opens a box, while "--MANAGE" matches no option and gets standard error
  // alone. For "--update", standard error carries the raw text and the box the mapped one.
  const std::vector<Case> cases = {
      {{}, d, {"stderr:" + d}, 1},
      {{"--stop", "x"}, d, {"stderr:" + d}, 1},
      {{"--repair", "x"}, d, {"stderr:" + d, "box:" + d}, 1},
      {{"--repair"}, "已取消服务修复", {"stderr:已取消服务修复", "box:已取消服务修复"}, 1},
      {{"--manage", "t", "--Theme", "x"}, d, {"stderr:" + d, "box:" + d}, 1},
      {{"--MANAGE", "t"}, d, {"stderr:" + d}, 1},
      {{"--update"}, d, {"stderr:" + d, "box:class(" + d + ")"}, 1},
      {{"--update", "t"}, "更新已取消", {"stderr:更新已取消"}, 2},
      // "更新已取消" never opens a box, whatever the mode.
      {{"--manage", "t"}, "更新已取消", {"stderr:更新已取消"}, 1},
      {{"--deploy-desktop", "d", "1", "upgrade"}, d, {"result:--deploy-desktop:" + d, "stderr:" + d}, 1},
      {{"--launch-desktop", "x", "y"},
       "安装操作 ID 无效",
       {"result:--launch-desktop:安装操作 ID 无效", "stderr:安装操作 ID 无效"},
       1},
      {{"--remove-desktop", "extra"}, d, {"result:--remove-desktop:" + d, "stderr:" + d}, 1},
      {{"--recover-installation"}, "x", {"result:--recover-installation:x", "stderr:x"}, 1},
      {{"--desktop-candidates", "1"}, "x", {"result:--desktop-candidates:x", "stderr:x"}, 1},
      {{"--install"}, "x", {"stderr:x"}, 1},
  };
  for (const auto &c : cases) {
    // New for each row, since the whole event list is compared.
    Recorded r;
    int code = service::report_failure(c.args, c.text, recording_output(r));
    EXPECT_EQ(r.events, c.events) << testing::PrintToString(c.args);
    EXPECT_EQ(code, c.exit_code) << testing::PrintToString(c.args);
  }
}

TEST(FailureReport, UpdateExitCodeFollowsFirstMatchingRule) {
  // Several rules can match one text, so their order counts. The fourth row mentions the exited
  // process, the caller and the signature, and gives 3, so the exit rule comes first. Spacing
  // counts too: "会话 0" gives 4, but "会话0" matches nothing and gives 1.
  const std::vector<std::pair<std::string, int>> cases = {
      {"更新已取消", 2},
      {"更新已取消。", 1},  // only the exact text means cancelled
      {"原调用进程已退出", 3},
      {"原调用进程已退出，调用者签名", 3},
      {"调用者无效", 4},
      {"无法读取关联令牌", 4},
      {"用户身份不一致", 4},
      {"登录会话不同", 4},
      {"拒绝会话 0 中的调用", 4},
      {"会话0", 1},
      {"调用者与签名都不对", 4},  // the caller rule comes before the signature rule
      {"更新包发布签名验证失败", 5},
      {"无法验签", 5},
      {service::kDefaultMessage, 1},
      {"", 1},
  };
  for (const auto &[text, code] : cases) EXPECT_EQ(service::update_exit_code(text), code) << text;
}

TEST(FailureReport, OnlyUpdateGetsItsOwnExitCodes) {
  Recorded r;
  // The same text gives 1 here and 5 below, so the option decides whether the text rules are used
  // for the exit code. Sharing r is harmless because its events are not compared.
  EXPECT_EQ(service::report_failure({"--manage", "t"}, "签名", recording_output(r)), 1);
  EXPECT_EQ(service::report_failure({"--update", "t"}, "签名", recording_output(r)), 5);
}

TEST(FailureClassification, TextRulesBeforeOptionRules) {
  namespace dx = installation::diagnostics;
  struct Case {
    std::string option, error, code;
  };
  // The rows with the error "x" match no text rule and show what each option falls back to. In the
  // row with two bracketed tags the second one wins, so the position in the text does not decide.
  // "旧桌面未能退出" has its own timeout code, apart from the general one for "等待超时".
  const std::vector<Case> cases = {
      {"--update", "原调用进程已退出", "caller_exited"},
      {"--update", "拒绝会话 0", "caller_session_rejected"},
      {"--update", "关联令牌", "caller_identity_mismatch"},
      {"--deploy-desktop", "验签失败", "signature_invalid"},
      {"--update", "更新已取消", "update_cancelled"},
      {"--deploy-desktop", "用户取消关闭旧桌面", "desktop_close_cancelled"},
      {"--deploy-desktop", "x [desktop_wait_failed] [desktop_scan_failed]", "desktop_scan_failed"},
      {"--deploy-desktop", "旧桌面未能退出", "desktop_exit_timeout"},
      {"--deploy-desktop", "等待超时", "timeout"},
      {"--deploy-desktop", "恢复材料已保留", "rollback_failed"},
      {"--deploy-desktop", "无法恢复", "rollback_failed"},
      {"--deploy-desktop", "x", "deploy_failed"},
      {"--launch-desktop", "x", "launch_failed"},
      {"--remove-desktop", "x", "uninstall_failed"},
      {"--desktop-candidates", "x", "caller_validation_failed"},
      {"--update", "x", "update_failed"},
      {"--recover-installation", "x", "unexpected"},
  };
  for (const auto &c : cases) EXPECT_EQ(dx::classify_failure(c.option, c.error).code, c.code) << c.error;
  EXPECT_EQ(dx::classify_failure("--update", "x").message, "应用更新未完成，请查看后台日志后重试。");
  // A bracketed tag alone is enough to set the phase and the user's message, not just the code.
  auto exit = dx::classify_failure("--deploy-desktop", "[desktop_inspect_failed]");
  EXPECT_EQ(exit.phase, "close_desktop");
  EXPECT_EQ(exit.message,
            "无法核实旧 Varko 进程状态，操作已停止。请退出 Varko、托盘及相关 MCP 进程后重试；详细信息见 "
            "%ProgramData%\\Varko\\logs。");
}

}  // namespace
