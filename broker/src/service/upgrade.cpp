/*
 * Stops the service and backs up its database before the program is replaced, and afterwards puts
 * the copy back or starts the service again. Preparing goes through checks, stop and backup, and
 * resumes the service itself if the backup fails. Restoring goes through stop, database swap and
 * install. The commands keep nothing in memory for each other: they meet only in the data
 * directory and in the service's state.
 */
#include "service/upgrade.h"

#include "common/windows_error.h"
#include "platform/accounts.h"
#include "platform/durable_copy.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/scm.h"
#include "service/paths.h"
#include "service/service_query.h"
#include "store/backup.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace service {

namespace {

constexpr const char *kJournalName = "credentials.v1.db-journal";

common::Status verify_program_directory() {
  auto program = installed_broker_path();
  if (!program) return std::move(program).take_error();
  auto directory = windows_parent(*program);
  if (!directory) return common::fail("安装目录无效");
  return windows::verify_protected_tree(*directory, "", false);
}

// The data directory, checked strictly with the service account trusted.
common::Result<std::string> verified_data_directory() {
  auto account = windows::service_account_sid();
  if (!account) return std::move(account).take_error();
  auto data = service_data_dir();
  if (!data) return data;
  VARKO_TRY(windows::verify_protected_tree(*data, *account, true));
  return data;
}

// Puts the rollback copy in place of the database without ever leaving a
// half-written database behind: the copy is assembled in a new file owned
// by the service account, flushed, and only then renamed over the
// database.
bool restore_database(const std::string &data) {
  // All lookups come before the copy, so a missing account or an unusable path returns false with
  // the database untouched.
  platform::VirtualAccount account;
  std::string rollback, database;
  if (!platform::find_virtual_account(SERVICE_NAME, &account) ||
      !platform::to_native_path(join_path(data, store::kRollbackFileName), &rollback) ||
      !platform::to_native_path(join_path(data, store::kDatabaseFileName), &database)) {
    return false;
  }
  return platform::replace_with_copy(rollback, database, {account.uid, account.gid}) == 0;
}

}  // namespace

void discard_interrupted_database_copies() {
  auto data = service_data_dir();
  if (!data) return;
  // A cut-short backup leaves its pending file under the rollback name, a cut-short restore under
  // the database name. Neither is checked for being in use, so this must not run beside a backup
  // or restore.
  for (std::string_view copy : {store::kRollbackFileName, store::kDatabaseFileName}) {
    const std::string pending = join_path(*data, std::string(copy) + platform::kCopyPendingSuffix);
    if (platform::path_exists(pending)) (void)platform::delete_file(pending);
  }
}

common::Status run_prepare_upgrade(StateWait wait) {
  VARKO_TRY(require_elevated("准备升级需要管理员权限"));
  VARKO_TRY(verify_program_directory());
  auto data = service_data_dir();
  if (!data) return std::move(data).take_error();
  if (platform::path_exists(*data)) {
    auto checked = verified_data_directory();
    if (!checked) return std::move(checked).take_error();
  }
  // One whose only stop was never sent runs on until this stop.
  const bool was_running = service_counts_as_running();
  // `was_running` has to be read before this stop, which would otherwise make every service look
  // as if it had not been running.
  VARKO_TRY(run_stop_or_uninstall(false, wait));

  std::string native;
  common::Status backup = platform::to_native_path(*data, &native) ? store::backup_database(native)
                                                                   : common::fail("无法备份服务数据库");
  // A good backup leaves the service stopped, ready for the replacement. After a failed one the
  // service is started again, but only if it ran before, and the backup's error is still returned
  // when that start succeeds.
  if (backup || !was_running) return backup;
  auto resumed = run_resume_upgrade(wait);
  if (!resumed) return common::fail(store::format_backup_failure(resumed.error()));
  return backup;
}

common::Status restore_rollback_database() {
  VARKO_TRY(require_elevated("管理服务需要管理员权限"));
  auto data = verified_data_directory();
  if (!data) return std::move(data).take_error();
  // Without a rollback copy the current database stays, and so must its journal.
  if (!platform::path_exists(join_path(*data, store::kRollbackFileName))) return common::ok();
  const std::string journal = join_path(*data, kJournalName);
  // The journal goes before the swap: SQLite could take a leftover one for the restored database's
  // own and roll foreign pages back into it.
  if (platform::path_exists(journal) && !platform::delete_file(journal))
    return common::fail("无法恢复数据库日志");
  if (!restore_database(*data)) return common::fail("无法恢复服务数据库");
  return common::ok();
}

common::Status run_restore_upgrade(StateWait wait) {
  // The stop comes first because a running service would keep the old file open after the rename
  // and go on writing to it.
  VARKO_TRY(run_stop_or_uninstall(false, wait));
  VARKO_TRY(restore_rollback_database());
  return run_install(wait);
}

common::Status run_resume_upgrade(StateWait wait) {
  VARKO_TRY(require_elevated("恢复服务需要管理员权限"));
  VARKO_TRY(verify_program_directory());
  // A service still carrying out a stop runs until it has: it is started
  // afresh afterwards.
  VARKO_TRY(let_stop_end(wait, false));
  auto handle = open_service(platform::kServiceStart | platform::kServiceQueryStatus);
  if (!handle) return std::move(handle).take_error();
  // A service that already runs is what was wanted, so the command can be repeated.
  if (auto started = handle->start();
      !started && started.error() != platform::ERROR_SERVICE_ALREADY_RUNNING) {
    return common::fail(common::with_windows_error("无法恢复旧服务", started.error()));
  }
  // An accepted start does not yet mean a running service, hence the wait for the state itself.
  if (!wait_until_running(wait)) return common::fail("旧服务未能恢复，请修复安装");
  return common::ok();
}

}  // namespace service
