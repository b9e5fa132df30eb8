// The entry's routing: which mode runs with which arguments, and which of
// the entry's own texts a command line gets instead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/entry.h"

namespace {

using Args = std::vector<std::string>;

// Every mode records its name and arguments and succeeds.
service::Modes recording_modes(std::string &calls) {
  // Appends instead of assigning, so a command line that ran two modes would leave both texts
  // joined and fail the comparison.
  auto rec = [&calls](std::string text) {
    calls += text;
    return common::ok();
  };
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  // The lambdas copy rec and flag, which are gone once this function returns. The copied rec still
  // refers to the caller's string, so that string must outlive the returned Modes.
  return service::Modes{
      .run_service = [=] { return rec("service"); },
      .run_install = [=] { return rec("install"); },
      .run_stop_or_uninstall = [=](bool u) { return rec("stop_or_uninstall(" + flag(u) + ")"); },
      .run_repair = [=] { return rec("repair"); },
      .run_prepare_upgrade = [=] { return rec("prepare_upgrade"); },
      .run_restore_upgrade = [=] { return rec("restore_upgrade"); },
      .run_resume_upgrade = [=] { return rec("resume_upgrade"); },
      .remove_desktop = [=] { return rec("remove_desktop"); },
      .recover_installation = [=] { return rec("recover_installation"); },
      .run_manage_default_theme = [=](const std::string &t) { return rec("manage_default(" + t + ")"); },
      .run_manage = [=](const std::string &t, bool d) { return rec("manage(" + t + "," + flag(d) + ")"); },
      .run_update_mode = [=](const std::string &t) { return rec("update(" + t + ")"); },
      .launch_desktop_new_operation =
          [=](std::uint32_t p) { return rec("launch_new(" + std::to_string(p) + ")"); },
      .launch_desktop =
          [=](std::uint32_t p, const std::string &o) {
            return rec("launch(" + std::to_string(p) + "," + o + ")");
          },
      .desktop_candidates = [=](std::uint32_t p) { return rec("candidates(" + std::to_string(p) + ")"); },
      .deploy_desktop_new_operation =
          [=](const std::string &d, std::uint32_t p, bool u) {
            return rec("deploy_new(" + d + "," + std::to_string(p) + "," + flag(u) + ")");
          },
      .deploy_desktop =
          [=](const std::string &d, std::uint32_t p, bool u, const std::string &o) {
            // The text keeps the argument order and differs from deploy_new, so a row shows both
            // which of the two deploy entries was picked and whether its arguments were swapped.
            // For example d, 9, install and an ID give deploy(d,9,false,ID).
            return rec("deploy(" + d + "," + std::to_string(p) + "," + flag(u) + "," + o + ")");
          },
  };
}

// Each row fills either call or error and leaves the other empty. An empty error is what makes the
// loop expect success.
struct Case {
  Args args;
  std::string call;   // the mode that must run, or empty
  std::string error;  // the entry's own text when no mode runs
};

// The bare form appears in rows whose pid is bad: getting the pid text there shows that the ID
// itself was accepted.
constexpr const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Same digits as above in upper case with braces. The rows that use it expect the mode to receive
// it exactly as typed, with braces and case kept.
constexpr const char *kBraced = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
const std::string kDefault = service::kDefaultMessage;

TEST(Dispatch, RoutesEachCommandLineToExactlyOneModeOrOneText) {
  // Rows with several faults pin the order of the checks. With "-1" as pid and "bad" as ID,
  // "upgrade" gives the default text; changing it to "update" gives the ID text; a valid ID then
  // gives the pid text. Reordering the checks in the dispatcher changes which text the user sees.
  const std::vector<Case> cases = {
      {{}, "", kDefault},
      {{"--service"}, "service", ""},
      {{"--install"}, "install", ""},
      {{"--stop"}, "stop_or_uninstall(false)", ""},
      {{"--uninstall"}, "stop_or_uninstall(true)", ""},
      {{"--repair"}, "repair", ""},
      {{"--prepare-upgrade"}, "prepare_upgrade", ""},
      {{"--restore-upgrade"}, "restore_upgrade", ""},
      {{"--resume-upgrade"}, "resume_upgrade", ""},
      {{"--remove-desktop"}, "remove_desktop", ""},
      {{"--recover-installation"}, "recover_installation", ""},
      {{"--manage", "t"}, "manage_default(t)", ""},
      {{"--update", "t"}, "update(t)", ""},
      {{"--launch-desktop", "+42"}, "launch_new(42)", ""},
      {{"--launch-desktop", "4294967295"}, "launch_new(4294967295)", ""},
      {{"--launch-desktop", "0"}, "launch_new(0)", ""},
      {{"--desktop-candidates", "007"}, "candidates(7)", ""},
      {{"--launch-desktop", "42", kBraced}, "launch(42," + std::string(kBraced) + ")", ""},
      {{"--manage", "t", "--theme", "dark"}, "manage(t,true)", ""},
      {{"--manage", "t", "--theme", "light"}, "manage(t,false)", ""},
      {{"--deploy-desktop", "D:\\x", "+9", "update"}, "deploy_new(D:\\x,9,true)", ""},
      {{"--deploy-desktop", "d", "9", "install", kBraced},
       "deploy(d,9,false," + std::string(kBraced) + ")",
       ""},
      // Exact, case-sensitive matching of options and counts.
      {{"--MANAGE", "t"}, "", kDefault},
      {{"--stop", "x"}, "", kDefault},
      {{"--repair", "x"}, "", kDefault},
      {{"--service="}, "", kDefault},
      {{" --install"}, "", kDefault},
      {{"--install", "a", "b", "c", "d", "e"}, "", kDefault},
      {{"--update"}, "", kDefault},
      {{"--manage", "t", "--Theme", "dark"}, "", kDefault},
      {{"--manage", "t", "--theme", "Dark"}, "", "确认窗口主题无效"},
      {{"--launch-desktop", "1", "2", "3"}, "", kDefault},
      // The mode word is checked before the operation id and the pid.
      {{"--deploy-desktop", "d", "-1", "upgrade"}, "", kDefault},
      {{"--deploy-desktop", "d", "-1", "upgrade", "bad"}, "", kDefault},
      {{"--deploy-desktop", "d", "-1", "update", "bad"}, "", "安装操作 ID 无效"},
      {{"--deploy-desktop", "d", "-1", "update", kUuid}, "", "调用者无效"},
      {{"--deploy-desktop", "d", "-1", "install"}, "", "调用者无效"},
      // The operation id is checked before the pid.
      {{"--launch-desktop", "x", "y"}, "", "安装操作 ID 无效"},
      {{"--launch-desktop", "x", kUuid}, "", "调用者无效"},
  };
  for (const auto &c : cases) {
    // A fresh record for each row, so nothing carries over from the command line before.
    std::string calls;
    auto outcome = service::dispatch(c.args, recording_modes(calls));
    std::string where = testing::PrintToString(c.args);
    // Compared for refused rows too, where call is empty: a refusal must come before any mode has
    // run, not after.
    EXPECT_EQ(calls, c.call) << where;
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.has_value()) << where;
    } else {
      // Stops the whole test on an unexpected success, because the next line reads the error,
      // which exists only on failure.
      ASSERT_FALSE(outcome.has_value()) << where;
      EXPECT_EQ(outcome.error(), c.error) << where;
    }
  }
}

// One leading plus and any leading zeros are accepted, so "+42" and a long zero-padded 42 both
// give 42. A minus is refused even for "-0", and so are spaces on either side.
TEST(Dispatch, CallerPidAcceptsOnlyUnsigned32BitDecimal) {
  struct PidCase {
    std::string text;
    // No value means that the text must be refused.
    std::optional<std::uint32_t> value;
  };
  // The upper limit is 4294967295, the largest 32-bit value. One more must be refused, not wrapped
  // round to 0, and the long run of nines does not fit in 64 bits either. The last row holds
  // full-width digits, which look like 42 but are not ASCII.
  const std::vector<PidCase> cases = {
      {"0", 0u},
      {"+42", 42u},
      {"42", 42u},
      {"4294967295", 4294967295u},
      {"00000000000000000000042", 42u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-42", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      {"４２", std::nullopt},
  };
  for (const auto &c : cases) {
    auto pid = service::parse_caller_pid(c.text);
    if (c.value) {
      // Checked before the dereference below, which needs a value to be present.
      ASSERT_TRUE(pid.has_value()) << c.text;
      EXPECT_EQ(*pid, *c.value) << c.text;
    } else {
      ASSERT_FALSE(pid.has_value()) << c.text;
      EXPECT_EQ(pid.error(), "调用者无效") << c.text;
    }
  }
}

TEST(Dispatch, ModeFailureTextPassesThroughUnchanged) {
  auto modes = service::Modes::production();
  // Replaces the real install before anything is dispatched. The command line below must stay
  // matched to the replaced member: with another option this test would run a production mode on
  // the machine.
  modes.run_install = [] { return common::Status(common::fail("无法启动服务（Windows 错误 5）")); };
  auto outcome = service::dispatch({"--install"}, modes);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "无法启动服务（Windows 错误 5）");
}

}  // namespace
