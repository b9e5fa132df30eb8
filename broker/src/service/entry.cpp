/*
 * Turns the command line into one mode call, and a failure into output and an exit code. run_entry
 * hands the arguments to dispatch, which picks a handler by argument count and first argument;
 * process IDs, operation IDs, the theme and the deploy word are checked before a function of Modes
 * is called. A failed check and a failed mode both come back as a status whose text goes to
 * report_failure. For an update that text also selects the exit code, so the wording of an error
 * is part of the behaviour.
 */
#include "service/entry.h"

#include <cstdio>

#include "admin/error_box.h"
#include "admin/manage.h"
#include "common/uuid.h"
#include "installation/desktop_launch.h"
#include "installation/diagnostics.h"
#include "installation/installer_result.h"
#include "installation/transaction.h"
#include "service/commands.h"
#include "service/host.h"
#include "service/upgrade.h"
#include "update/update_mode.h"

namespace service {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Only the option is compared, not the argument count, so "--deploy-desktop" with a missing
// argument still gets its refusal written as an installer result.
bool is_installer_option(std::string_view option) {
  return option == "--deploy-desktop" || option == "--remove-desktop" || option == "--launch-desktop" ||
         option == "--recover-installation" || option == "--desktop-candidates";
}

// "update" and "install" are the only deploy mode words.
std::optional<bool> parse_deploy_word(std::string_view word) {
  if (word == "update") return true;
  if (word == "install") return false;
  return std::nullopt;
}

// An option that needs a value, such as "--manage" alone, matches nothing here and ends in the
// default message.
common::Status no_argument_mode(const std::string &option, const Modes &modes) {
  if (option == "--service") return modes.run_service();
  if (option == "--install") return modes.run_install();
  if (option == "--stop") return modes.run_stop_or_uninstall(false);
  if (option == "--uninstall") return modes.run_stop_or_uninstall(true);
  if (option == "--repair") return modes.run_repair();
  if (option == "--prepare-upgrade") return modes.run_prepare_upgrade();
  if (option == "--restore-upgrade") return modes.run_restore_upgrade();
  if (option == "--resume-upgrade") return modes.run_resume_upgrade();
  if (option == "--remove-desktop") return modes.remove_desktop();
  if (option == "--recover-installation") return modes.recover_installation();
  return common::fail(kDefaultMessage);
}

common::Status one_argument_mode(const std::string &option, const std::string &value, const Modes &modes) {
  if (option == "--manage") return modes.run_manage_default_theme(value);
  if (option == "--update") return modes.run_update_mode(value);
  if (option == "--launch-desktop" || option == "--desktop-candidates") {
    // Both process ID modes share this check, so neither is called with a value that did not
    // parse.
    auto pid = parse_caller_pid(value);
    if (!pid) return std::move(pid).take_error();
    return option == "--launch-desktop" ? modes.launch_desktop_new_operation(*pid)
                                        : modes.desktop_candidates(*pid);
  }
  return common::fail(kDefaultMessage);
}

common::Status launch_with_operation(const std::vector<std::string> &args, const Modes &modes) {
  // The operation ID is checked before the process ID; when both are bad, the ID's error is the
  // one reported.
  VARKO_TRY(check_operation_id(args[2]));
  auto pid = parse_caller_pid(args[1]);
  if (!pid) return std::move(pid).take_error();
  return modes.launch_desktop(*pid, args[2]);
}

common::Status manage_with_theme(const std::vector<std::string> &args, const Modes &modes) {
  // The expected form is "--manage", ticket, "--theme", theme; the third argument must match
  // exactly.
  if (args[2] != "--theme") return common::fail(kDefaultMessage);
  auto dark = admin::parse_theme(args[3]);
  if (!dark) return std::move(dark).take_error();
  return modes.run_manage(args[1], *dark);
}

common::Status deploy(const std::vector<std::string> &args, const Modes &modes) {
  auto is_update = parse_deploy_word(args[3]);
  // This tests whether the word was recognised, not its value: "install" gives an optional that
  // holds false and passes.
  if (!is_update) return common::fail(kDefaultMessage);
  // The fifth argument is the optional operation ID. Without it the call goes to the variant that
  // takes none.
  if (args.size() == 5) VARKO_TRY(check_operation_id(args[4]));
  auto pid = parse_caller_pid(args[2]);
  if (!pid) return std::move(pid).take_error();
  if (args.size() == 5) return modes.deploy_desktop(args[1], *pid, *is_update, args[4]);
  return modes.deploy_desktop_new_operation(args[1], *pid, *is_update);
}

}  // namespace

common::Result<std::uint32_t> parse_caller_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail("调用者无效");
  // The 64-bit value leaves room to detect overflow after each digit: at most 4294967295 * 10 + 9
  // is formed before the check. "4294967296" reaches 429496729, then becomes 4294967296 and is
  // refused. Leading zeros are accepted, so "+0042" gives 42, while "+" alone is refused as empty.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail("调用者无效");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return common::fail("调用者无效");
  }
  return static_cast<std::uint32_t>(value);
}

common::Status check_operation_id(std::string_view text) {
  if (!common::is_uuid(text)) return common::fail("安装操作 ID 无效");
  return common::ok();
}

common::Status dispatch(const std::vector<std::string> &args, const Modes &modes) {
  // Gives the reference below something to bind to when there are no arguments; that case then
  // falls to the default message.
  const std::string none;
  const std::string &option = args.empty() ? none : args[0];
  switch (args.size()) {
    case 1:
      return no_argument_mode(option, modes);
    case 2:
      return one_argument_mode(option, args[1], modes);
    case 3:
      if (option == "--launch-desktop") return launch_with_operation(args, modes);
      break;
    case 4:
      if (option == "--manage") return manage_with_theme(args, modes);
      if (option == "--deploy-desktop") return deploy(args, modes);
      break;
    case 5:
      if (option == "--deploy-desktop") return deploy(args, modes);
      break;
    default:
      break;
  }
  return common::fail(kDefaultMessage);
}

// The first match wins, so a text that names both the caller and a signature returns 4, not 5.
// Cancellation must match the whole text, the other classes only a part of it: "调用者无效" returns 4
// and "安装操作 ID 无效" returns 1. Rewording an error elsewhere can therefore change the exit code.
int update_exit_code(std::string_view text) {
  if (text == "更新已取消") return 2;
  if (contains(text, "原调用进程已退出")) return 3;
  for (std::string_view part : {"调用者", "关联令牌", "用户身份", "登录会话", "会话 0"}) {
    if (contains(text, part)) return 4;
  }
  if (contains(text, "签名") || contains(text, "验签")) return 5;
  return 1;
}

int report_failure(const std::vector<std::string> &args, const std::string &text, const FailureOutput &out) {
  const std::string none;
  const std::string &option = args.empty() ? none : args[0];
  if (!args.empty() && is_installer_option(option)) out.write_installer_result(option, text);
  out.write_standard_error(text);
  // A cancelled update shows no box, yet its text still goes to standard error and its exit code
  // is 2.
  if (!args.empty() && text != "更新已取消") {
    if (option == "--update") {
      // The box shows the message of the failure class, while standard error and the exit code use
      // the original text.
      out.show_error_box(out.update_user_message(text));
    } else if (option == "--manage" || option == "--repair") {
      out.show_error_box(text);
    }
  }
  return option == "--update" ? update_exit_code(text) : 1;
}

int run_entry(const std::vector<std::string> &args, const Modes &modes, const FailureOutput &out) {
  auto outcome = dispatch(args, modes);
  if (outcome) return 0;
  return report_failure(args, outcome.error(), out);
}

Modes Modes::production() {
  namespace tx = installation::transaction;
  // Designated initializers must follow the order in which Modes declares its fields, so a new
  // mode has to be added at the same position in both.
  return Modes{
      .run_service = service::run_service,
      .run_install = [] { return service::run_install(); },
      .run_stop_or_uninstall = [](bool uninstall) { return service::run_stop_or_uninstall(uninstall); },
      .run_repair = service::run_repair,
      .run_prepare_upgrade = [] { return service::run_prepare_upgrade(); },
      .run_restore_upgrade = [] { return service::run_restore_upgrade(); },
      .run_resume_upgrade = [] { return service::run_resume_upgrade(); },
      .remove_desktop = tx::remove_desktop,
      .recover_installation = tx::recover_installation,
      .run_manage_default_theme = admin::run_manage_default_theme,
      .run_manage = admin::run_manage,
      .run_update_mode = update::run_update_mode,
      .launch_desktop_new_operation = installation::launch_desktop_new_operation,
      .launch_desktop = installation::launch_desktop,
      .desktop_candidates = installation::desktop_candidates,
      .deploy_desktop_new_operation = tx::deploy_desktop_new_operation,
      .deploy_desktop = tx::deploy_desktop,
  };
}

FailureOutput FailureOutput::production() {
  return FailureOutput{
      // Its own failure must not change how the entry ends.
      .write_installer_result =
          [](const std::string &option, const std::string &text) {
            (void)installation::write_installer_result(option, text);
          },
      // A missing or closed standard error is skipped silently.
      .write_standard_error =
          [](const std::string &text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
          },
      .show_error_box = admin::show_error_box,
      .update_user_message =
          [](const std::string &text) {
            // The option is fixed because report_failure asks for this message only when
            // "--update" failed.
            return installation::diagnostics::classify_failure("--update", text).message;
          },
  };
}

}  // namespace service
