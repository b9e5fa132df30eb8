/*
 * Ties the update mode to the installation code through two function objects: one checks a caller
 * by process ID and returns its SID, mode and session, the other copies an update log record into
 * the installation log's own type. The caller mode travels as text in between, so it is turned
 * into text by the first and matched back to the enum for the second.
 */
#include "update/neighbours.h"

#include "installation/caller.h"
#include "installation/install_log.h"

namespace update {

namespace {

// Compares against caller_mode_text, the same function that produced the text, so no second table
// of spellings has to be kept in step. A text that matches no listed mode gives nothing, and the
// log record then goes out without a caller mode.
std::optional<installation::CallerMode> mode_of(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  for (auto mode : {installation::CallerMode::standard, installation::CallerMode::linkedStandard,
                    installation::CallerMode::alwaysElevated}) {
    if (installation::caller_mode_text(mode) == *text) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::function<common::Result<UpdateCaller>(std::uint32_t)> production_caller_verifier() {
  return [](std::uint32_t caller_pid) -> common::Result<UpdateCaller> {
    auto caller = installation::verify_installer_caller(caller_pid);
    if (!caller) return std::move(caller).take_error();
    return UpdateCaller{caller->identity.sid, std::string(installation::caller_mode_text(caller->mode)),
                        caller->session};
  };
}

// A line that cannot be written does not change how the update ended.
std::function<void(const UpdateLogRecord &)> production_log_writer() {
  return [](const UpdateLogRecord &line) {
    installation::diagnostics::InstallLogRecord record;
    record.operation_id = line.operation_id;
    record.mode = line.mode;
    record.phase = line.phase;
    record.elapsed = line.elapsed;
    record.result = line.result;
    record.code = line.code;
    record.caller_mode = mode_of(line.caller_mode);
    record.session = line.session;
    record.exit_code = line.exit_code;
    record.detail = line.detail;
    (void)installation::diagnostics::write_log_record(record);
  };
}

}  // namespace update
