#pragma once
// The program entry: one mode chosen from the argument count and an exact
// match of the first argument, and the way a failed mode is reported.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace service {

inline constexpr const char *kDefaultMessage = "请通过 Varko 或安装程序管理凭据服务";

// An unsigned 32-bit decimal: an optional single "+", then digits only.
common::Result<std::uint32_t> parse_caller_pid(std::string_view text);

// A UUID in any of its four text forms; only validated, never rewritten.
common::Status check_operation_id(std::string_view text);

// The modes the entry routes to. production() wires the real ones; tests
// route to recorders.
struct Modes {
  std::function<common::Status()> run_service;
  std::function<common::Status()> run_install;
  std::function<common::Status(bool uninstall)> run_stop_or_uninstall;
  std::function<common::Status()> run_repair;
  std::function<common::Status()> run_prepare_upgrade;
  std::function<common::Status()> run_restore_upgrade;
  std::function<common::Status()> run_resume_upgrade;
  std::function<common::Status()> remove_desktop;
  std::function<common::Status()> recover_installation;
  std::function<common::Status(const std::string &ticket)> run_manage_default_theme;
  std::function<common::Status(const std::string &ticket, bool dark)> run_manage;
  std::function<common::Status(const std::string &ticket)> run_update_mode;
  std::function<common::Status(std::uint32_t pid)> launch_desktop_new_operation;
  std::function<common::Status(std::uint32_t pid, const std::string &operation_id)> launch_desktop;
  std::function<common::Status(std::uint32_t pid)> desktop_candidates;
  std::function<common::Status(const std::string &dir, std::uint32_t pid, bool is_update)>
      deploy_desktop_new_operation;
  std::function<common::Status(const std::string &dir, std::uint32_t pid, bool is_update,
                               const std::string &operation_id)>
      deploy_desktop;

  static Modes production();
};

// Where a failure goes besides the exit code.
struct FailureOutput {
  std::function<void(const std::string &option, const std::string &text)> write_installer_result;
  std::function<void(const std::string &text)> write_standard_error;
  std::function<void(const std::string &text)> show_error_box;
  // The user message of the update failure class for a text.
  std::function<std::string(const std::string &text)> update_user_message;

  static FailureOutput production();
};

// Runs the one mode the arguments (program name left out) select.
common::Status dispatch(const std::vector<std::string> &args, const Modes &modes);

// The exit code of a failed `--update`: 2 to 5 by the text, else 1.
int update_exit_code(std::string_view text);

// Reports a failure in its fixed order (result file, standard error, box)
// and returns the exit code.
int report_failure(const std::vector<std::string> &args, const std::string &text, const FailureOutput &out);

// Dispatch and report; the process exit code.
int run_entry(const std::vector<std::string> &args, const Modes &modes, const FailureOutput &out);

}  // namespace service
