/*
 * Works for the verified caller of the installer: it either starts the installed desktop as that
 * user or writes candidates.ini, which lists the directories where a desktop is known.
 * launch_desktop and desktop_candidates hand their work as a lambda to run_logged, which verifies
 * the caller first and writes one log record at the end. The lambdas fill in that same record by
 * reference, so what they set is logged even when a later step fails. A recorded installation
 * takes precedence, and the registry hives are read only when there is none.
 */
#include "installation/desktop_launch.h"

#include <chrono>

#include "common/uuid.h"
#include "installation/diagnostics.h"
#include "installation/install_log.h"
#include "installation/installer_result.h"
#include "installation/path_rules.h"
#include "installation/record.h"
#include "installation/registry.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "service/paths.h"
#include "windows/protected_paths.h"

namespace installation {
namespace {

constexpr const char *kStartFailed = "安装成功，但无法以原用户身份启动桌面，请手动打开快捷方式";

// The account a verified caller's kept token stands for.
common::Result<platform::AccountSpec> caller_account(const CallerContext &caller, const char *failure) {
  // The SID is mapped to a uid and the uid to an account. Either step failing gives the text
  // passed in, so the user is told which operation failed, not which lookup.
  std::uint32_t uid = 0;
  if (!platform::uid_for_sid(caller.identity.sid, &uid)) return common::fail(failure);
  auto account = platform::account_for_uid(uid);
  if (!account) return common::fail(failure);
  return std::move(*account);
}

// Has to run while the account is impersonated. New directories must land behind those already in
// the list, because collect_candidate_directories tells the two groups apart by position alone.
void add_user_registration(const platform::AccountSpec &account, std::vector<std::string> &directories) {
  auto hive = platform::RegistryHive::current_user(platform::user_profile_path(account.name));
  registry::add_registered_directories(hive, directories);
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

// The phase is the one passed in, not the one classify_failure finds; only its code is taken. The
// detail keeps the internal error text. For example, "尚未安装桌面" under --launch-desktop matches no
// text rule and is logged with code launch_failed and exit code 1.
void fill_outcome(diagnostics::InstallLogRecord &record, const common::Status &outcome, const char *option,
                  const char *phase) {
  record.phase = phase;
  record.exit_code = outcome ? 0 : 1;
  if (outcome) {
    record.result = "success";
    record.code = "ok";
    return;
  }
  record.result = "failure";
  record.code = diagnostics::classify_failure(option, outcome.error()).code;
  record.detail = outcome.error();
}

// Runs `work` for the verified installer caller and writes the run's log
// record, timed, whatever the outcome: a refused caller is logged too.
template <class Work>
common::Status run_logged(diagnostics::InstallLogRecord &log, std::uint32_t caller_pid, const char *option,
                          const char *phase, Work work) {
  const auto start = std::chrono::steady_clock::now();
  // The inner lambda is called on the spot, so that its early return for a refused caller ends
  // only the lambda and the logging below still runs. In that case caller_mode and session keep
  // the values the record had before.
  auto outcome = [&]() -> common::Status {
    auto caller = verify_installer_caller(caller_pid);
    if (!caller) return std::move(caller).take_error();
    log.caller_mode = caller->mode;
    log.session = caller->session;
    return work(*caller);
  }();
  // Covers the caller check and the work, but not the writing of the log. A log that cannot be
  // written does not change the outcome that is returned.
  log.elapsed = since(start);
  fill_outcome(log, outcome, option, phase);
  (void)diagnostics::write_log_record(log);
  return outcome;
}

}  // namespace

common::Error candidates_write_error() { return common::fail("无法写入安装候选目录"); }

common::Result<CandidateDirectories> collect_candidate_directories(const CallerContext &caller) {
  auto record = Installation::load();
  if (!record) return std::move(record).take_error();
  CandidateDirectories found;
  // The recorded directory is the only candidate when there is a record, and caller_only stays
  // empty.
  if (*record) {
    found.machine.push_back((*record)->directory);
    return found;
  }
  // Read before the impersonation begins, so the machine's hive is opened with the installer's own
  // rights.
  registry::add_registered_directories(platform::RegistryHive::local_machine(), found.machine);
  auto account = caller_account(caller, "无法读取原用户的旧安装记录");
  if (!account) return std::move(account).take_error();
  platform::Impersonation impersonation;
  if (!impersonation.begin(*account)) return common::fail("无法读取原用户的旧安装记录");
  // The user's own hive and the directories it names are looked at with the
  // user's rights, never with ours.
  std::vector<std::string> all = found.machine;
  // The list starts as a copy of the machine's directories. With two of those, whatever the user's
  // hive adds sits at index 2 and above, and that tail becomes caller_only.
  add_user_registration(*account, all);
  impersonation.revert();
  // What the machine names too is the machine's; the rest is the user's word.
  found.caller_only.assign(all.begin() + static_cast<std::ptrdiff_t>(found.machine.size()), all.end());
  return found;
}

common::Result<std::vector<std::string>> collect_desktop_candidates(const CallerContext &caller) {
  auto found = collect_candidate_directories(caller);
  if (!found) return std::move(found).take_error();
  // The machine's directories stay in front, and candidates_text numbers its paths in this order.
  std::vector<std::string> directories = std::move(found->machine);
  directories.insert(directories.end(), found->caller_only.begin(), found->caller_only.end());
  return directories;
}

common::Status start_desktop_as_caller(std::string_view directory, const CallerContext &caller) {
  auto account = caller_account(caller, "无法保留原用户身份启动桌面");
  if (!account) return std::move(account).take_error();
  std::string program, working;
  if (!platform::to_native_path(service::join_path(directory, "varko.exe"), &program) ||
      !platform::to_native_path(directory, &working))
    return common::fail(kStartFailed);
  // The account decides whose process it becomes, and the extra environment is the one kept in the
  // caller's context. Success means only that the process was spawned, not that the desktop came
  // up.
  platform::SpawnRequest request;
  request.program = program;
  request.account = std::move(*account);
  request.working_directory = working;
  request.extra = caller.desktop_environment;
  request.detach_output = true;
  if (!platform::spawn_as_user(request)) return common::fail(kStartFailed);
  return common::ok();
}

// Two directories give count=2 followed by path0= and path1= lines. The registered flag is
// independent of the count: directories known only from a registry hive are listed with
// registered=false.
std::string candidates_text(const std::vector<std::string> &directories, bool registered,
                            const CallerContext &caller, std::string_view operation_id) {
  std::string text = "[installation]\r\ncount=" + std::to_string(directories.size()) +
                     "\r\nregistered=" + (registered ? "true" : "false") +
                     "\r\ncallerMode=" + std::string(caller_mode_text(caller.mode)) +
                     "\r\nsession=" + std::to_string(caller.session) +
                     "\r\noperationId=" + std::string(operation_id) + "\r\n";
  for (std::size_t i = 0; i < directories.size(); ++i) {
    text += "path" + std::to_string(i) + "=" + directories[i] + "\r\n";
  }
  return text;
}

common::Status launch_desktop(std::uint32_t caller_pid, const std::string &operation_id) {
  diagnostics::InstallLogRecord log;
  log.operation_id = diagnostics::operation_id(operation_id);
  log.mode = "launch";
  return run_logged(log, caller_pid, "--launch-desktop", "launch",
                    [&](const CallerContext &caller) -> common::Status {
                      auto record = Installation::load();
                      if (!record) return std::move(record).take_error();
                      if (!*record) return common::fail("尚未安装桌面");
                      // Set before the start is tried, so a failed launch is logged with its
                      // directory too.
                      log.target = (*record)->directory;
                      return start_desktop_as_caller((*record)->directory, caller);
                    });
}

common::Status launch_desktop_new_operation(std::uint32_t caller_pid) {
  return launch_desktop(caller_pid, common::new_ticket());
}

common::Status desktop_candidates(std::uint32_t caller_pid) {
  diagnostics::InstallLogRecord log;
  log.operation_id = diagnostics::operation_id(std::nullopt);
  log.mode = "bootstrap";
  return run_logged(
      log, caller_pid, "--desktop-candidates", "caller", [&](const CallerContext &caller) -> common::Status {
        auto directories = collect_desktop_candidates(caller);
        if (!directories) return std::move(directories).take_error();
        auto output = running_program_directory("安装工具目录无效");
        if (!output) return std::move(output).take_error();
        // Checked before anything is created there: a directory that fails the check gets no
        // candidates.ini.
        VARKO_TRY(windows::verify_protected_path(*output, "", false));
        // Loaded again because the list alone does not tell whether its directories came from the
        // record or from the registry, and the file has to say which.
        auto record = Installation::load();
        if (!record) return std::move(record).take_error();
        std::string bytes =
            utf16le_with_bom(candidates_text(*directories, record->has_value(), caller, log.operation_id));
        platform::FileHandle file;
        if (!platform::create_always_file(service::join_path(*output, "candidates.ini"), 0644, &file) ||
            !platform::write_file(file, bytes.data(), bytes.size()))
          return candidates_write_error();
        return common::ok();
      });
}

}  // namespace installation
