/*
 * Runs a staged update for one ticket: it checks the rights, the directory, the record, the caller
 * and the package, asks for consent, claims the ticket and starts the installer. Whatever the
 * result, the run then logs its outcome and tries to release the ticket, first through the service
 * and then, if the caller was matched, directly on the record. What the steps learn travels in a
 * shared run state, and the outside effects that can be replaced come in as a set of callbacks.
 */
#include "update/update_mode.h"

#include <chrono>
#include <thread>

#include "common/run_to_completion.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "installation/diagnostics.h"
#include "installation/install_log.h"
#include "platform/files.h"
#include "platform/gui.h"
#include "platform/paths.h"
#include "platform/program_image.h"
#include "service/paths.h"
#include "update/manifest.h"
#include "update/neighbours.h"
#include "update/package_file.h"
#include "update/staging.h"
#include "update/ticket_release.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace update {

namespace {

constexpr std::size_t kRecordReadLimit = 8192;
constexpr int kReleaseAttempts = 3;

// What the steps learn, for the log record and the release that follow.
struct RunState {
  std::optional<std::string> caller_mode;
  std::optional<std::uint32_t> session;
  std::optional<std::string> owner;  // known once the caller matched the record
};

// The files the run holds open until the installer has ended. The record
// and the package are held denying writes: meanwhile the service can
// neither release the ticket nor stage another package in their place.
struct HeldFiles {
  platform::FileHandle record;
  platform::FileHandle package;
  platform::FileHandle claim;
};

// The record stays open in `held` after this returns, so the ticket, owner and expiry checked here
// cannot be replaced while the later steps rely on them.
common::Result<Manifest> read_record(const std::string &directory, const std::string &ticket,
                                     const UpdateModeServices &services, HeldFiles &held) {
  if (!platform::open_file_deny_write(service::join_path(directory, kManifestName), &held.record))
    return common::fail(kStateUnavailable);
  std::string bytes;
  if (!platform::read_from_start(held.record, kRecordReadLimit, &bytes) ||
      !common::text::is_valid_utf8(bytes))
    return common::fail(kStateInvalid);
  auto record = Manifest::deserialize_for_client(bytes);
  if (!record) return common::fail(kStateInvalid);
  if (record->ticket != ticket) return common::fail(kTicketStale);
  auto now = services.now();
  if (!now) return std::move(now).take_error();
  // The expiry second itself still counts: with expires at 1000, a run at 1000 goes on and one at
  // 1001 is stale.
  if (*now > record->expires) return common::fail(kTicketStale);
  return record;
}

// The verified handle is kept in `held`, because the installer is later started from that handle
// and not from a fresh look at the path.
common::Status check_package(const std::string &path, const Manifest &record, HeldFiles &held) {
  if (!platform::open_file_deny_write(path, &held.package)) return common::fail(kPackageUnavailable);
  return verify_package_file(held.package, record.signature, {kPackageReadFailed, kPackageOversized});
}

common::Status run_installer(const std::string &directory, const Manifest &record, const HeldFiles &held) {
  const std::string path = service::join_path(directory, kPackageName);
  std::string program;
  if (!platform::to_native_path(path, &program)) return common::fail(kInstallerNotRun);
  const std::vector<std::string> arguments = {"/S", "/UPDATE",
                                              "/CALLERPID=" + std::to_string(record.caller_pid)};
  // The handle that was read and verified is the program that runs.
  auto exit_code = platform::run_program_image(held.package, program, arguments, directory);
  // Two different failures: here the installer gave no exit code at all, below it ran and ended
  // with a code other than zero.
  if (!exit_code) return common::fail(kInstallerNotRun);
  if (*exit_code != 0) return common::fail(installer_failure_text(*exit_code));
  return common::ok();
}

// The order matters: nothing in the directory is opened before its protection is verified, and the
// claim comes last before the installer. The held files are local, so they close on return, before
// the caller of this function starts releasing the ticket.
common::Status main_steps(const std::string &ticket, const UpdateModeServices &services, RunState &state) {
  auto self = windows::process_identity();
  if (!self) return std::move(self).take_error();
  if (!self->elevated) return common::fail(kUpdateNeedsAdmin);
  if (!common::is_uuid(ticket)) return common::fail(kUpdateRequestInvalid);
  auto directory = update_directory();
  if (!directory) return std::move(directory).take_error();
  auto sid = windows::service_account_sid();
  if (!sid) return std::move(sid).take_error();
  VARKO_TRY(windows::verify_protected_tree(*directory, *sid, true));

  HeldFiles held;
  auto record = read_record(*directory, ticket, services, held);
  if (!record) return std::move(record).take_error();
  auto caller = services.verify_caller(record->caller_pid);
  if (!caller) return std::move(caller).take_error();
  // Stored before the owner comparison, so a run refused because the caller changed is still
  // logged with its mode and session.
  state.caller_mode = caller->mode;
  state.session = caller->session;
  if (caller->sid != record->owner) return common::fail(kCallerChanged);
  // Set only after the match. The direct release depends on this field, so a run that never proved
  // its caller cannot use that path.
  state.owner = record->owner;

  // Checked before the question is asked, since the consent text tells the user that the signature
  // has been verified.
  VARKO_TRY(check_package(service::join_path(*directory, kPackageName), *record, held));
  if (!services.ask_consent(consent_text(caller->mode), kConsentTitle)) return common::fail(kUpdateCancelled);
  // Creating the marker fails if it already exists, so a ticket starts the installer at most once.
  // It comes after consent, so a declined question leaves no marker. The marker stays behind until
  // the next staging removes it.
  if (!platform::create_new_file(service::join_path(*directory, kClaimName), 0600, &held.claim))
    return common::fail(kTicketUsed);
  return run_installer(*directory, *record, held);
}

// The fields every line of this run shares.
UpdateLogRecord run_record(const std::string &operation_id, const RunState &state,
                           std::chrono::steady_clock::time_point start) {
  UpdateLogRecord record;
  record.operation_id = operation_id;
  // Measured when the record is built, so a later release failure line shows a longer time than
  // the outcome line of the same run.
  record.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  record.caller_mode = state.caller_mode;
  record.session = state.session;
  return record;
}

UpdateLogRecord outcome_record(const std::string &operation_id, const common::Status &outcome,
                               const RunState &state, std::chrono::steady_clock::time_point start) {
  UpdateLogRecord record = run_record(operation_id, state, start);
  if (outcome) {
    record.phase = "installer_complete";
    record.result = "success";
    record.code = "ok";
    return record;
  }
  // Phase and code are derived from the error text, so changing the wording of an error can change
  // how it is classified.
  auto failure = installation::diagnostics::classify_failure("--update", outcome.error());
  record.phase = failure.phase;
  record.result = "failure";
  record.code = failure.code;
  // This is a fixed failure code; the installer's own exit code appears only in the detail text.
  record.exit_code = 1;
  record.detail = outcome.error();
  return record;
}

// Up to three requests through the service, a pause after each failed one
// but the last; the last error is kept.
common::Status release_through_service(const std::string &ticket, const UpdateModeServices &services) {
  common::Status outcome = common::fail(kReleaseRuntimeFailed);
  for (int attempt = 1; attempt <= kReleaseAttempts; ++attempt) {
    outcome = services.release_through_service(ticket);
    if (outcome) return outcome;
    if (attempt < kReleaseAttempts) services.pause(std::chrono::seconds(1));
  }
  return outcome;
}

// `Some(Err("..."))` or `None`, as the log has always written it.
std::string local_outcome_text(const std::optional<common::Status> &local) {
  // None means that no direct release was tried. A value passed in must hold an error, as the
  // caller returns early on success. Quotes and backslashes are escaped, so the error a"b becomes
  // Some(Err("a\"b")).
  if (!local) return "None";
  std::string quoted;
  for (char c : local->error()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Some(Err(\"" + quoted + "\"))";
}

// The service is asked first, and the record is touched directly only if that fails. A line is
// logged only when neither way worked, and the result of the update itself is not changed.
void release_ticket_after_run(const std::string &ticket, const std::string &operation_id,
                              const RunState &state, const UpdateModeServices &services,
                              std::chrono::steady_clock::time_point start) {
  auto remote = release_through_service(ticket, services);
  if (remote) return;
  std::optional<common::Status> local;
  if (state.owner) {
    auto directory = update_directory();
    // A directory that cannot be determined counts as a failed direct release, so its error
    // reaches the log line.
    local = directory ? release_ticket(service::join_path(*directory, kManifestName), *state.owner, ticket)
                      : common::Status(std::move(directory).take_error());
    if (*local) return;
  }
  UpdateLogRecord record = run_record(operation_id, state, start);
  record.phase = "ticket_release";
  record.result = "failure";
  record.code = "ticket_release_failed";
  record.exit_code = 1;
  record.detail = "服务释放失败：" + remote.error() + "；直接释放结果：" + local_outcome_text(local);
  services.write_log(record);
}

// The release exchange on a single-threaded run time of its own.
common::Status release_once(const std::string &ticket) {
  // Blocks until the exchange has ended, which lets the synchronous retry loop call it.
  return common::run_to_completion(request_ticket_release(ticket), kReleaseRuntimeFailed);
}

}  // namespace

std::string consent_text(std::string_view caller_mode) {
  std::string text = "安装已验证签名的 Varko 更新？\n";
  // Only this exact mode gets the warning that the program will keep running as administrator; any
  // other value gets the normal-rights text.
  if (caller_mode == "alwaysElevated")
    return text + "现有 SSH 连接将中断。当前会话没有普通权限令牌，更新完成后 Varko 仍会以管理员权限运行。";
  return text + "现有 SSH 连接将中断，更新完成后 Varko 将以当前用户的普通权限运行。";
}

std::string installer_failure_text(std::uint32_t exit_code) {
  // Shown as a signed number, so 0xC0000005 appears as -1073741819.
  return "安装程序未完成（退出码：" + std::to_string(static_cast<std::int32_t>(exit_code)) +
         "），请查看后台安装日志后重试";
}

common::Status run_update_mode_with(const std::string &ticket, const UpdateModeServices &services) {
  const auto start = std::chrono::steady_clock::now();
  const std::string operation_id = installation::diagnostics::operation_id(ticket);
  RunState state;
  common::Status outcome = main_steps(ticket, services, state);
  // Written before the release, which may wait on the service for a long time, so the outcome is
  // on record by then.
  services.write_log(outcome_record(operation_id, outcome, state, start));
  // Runs after success and failure alike, including a declined consent; the status returned is
  // still that of the main steps.
  release_ticket_after_run(ticket, operation_id, state, services, start);
  return outcome;
}

UpdateModeServices UpdateModeServices::production() {
  namespace gui = platform::gui;
  UpdateModeServices services;
  services.verify_caller = production_caller_verifier();
  // Without a display the box answers No: nothing is installed unseen.
  services.ask_consent = [](std::string_view text, std::string_view title) {
    return gui::message_box(nullptr, text, title, gui::BoxButtons::kYesNo, gui::BoxIcon::kQuestion) ==
           gui::BoxAnswer::kYes;
  };
  services.write_log = production_log_writer();
  services.release_through_service = release_once;
  services.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return services;
}

common::Status run_update_mode(const std::string &ticket) {
  return run_update_mode_with(ticket, UpdateModeServices::production());
}

}  // namespace update
