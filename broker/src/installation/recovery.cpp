// Rolling an interrupted transaction back from its journal, the recovery
// mode and the removal mode. Every step of the rollback can be repeated, so
// a rollback that fails part-way is simply run again from the start.

#include <limits>

#include "common/windows_error.h"
#include "installation/apply.h"
#include "installation/deploy_state.h"
#include "installation/desktop_shutdown.h"
#include "installation/health_probe.h"
#include "installation/journal.h"
#include "installation/path_rules.h"
#include "installation/registry.h"
#include "installation/transaction.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "service/commands.h"
#include "service/paths.h"
#include "service/service_query.h"
#include "service/upgrade.h"

namespace installation::transaction {
namespace {

constexpr const char *kCompleteMark = "transaction.complete";

common::Status restore_program(files::DirectoryLock &lock, std::size_t index, bool existed,
                               std::string_view installation_directory) {
  const char *name = kPackageNames[index];
  if (existed) {
    auto file = files::open_install_file(lock, name, false);
    if (!file) return std::move(file).take_error();
    std::string content;
    if (!platform::read_whole_file(rollback_path(installation_directory, index), &content,
                                   std::numeric_limits<std::size_t>::max()))
      return common::fail("缺少旧程序恢复材料");
    return files::replace_program_file(*file, content);
  }
  auto file = files::open_install_file(lock, name, true);
  if (!file) return std::move(file).take_error();
  if (!file->existed()) return common::ok();
  return files::delete_install_file(*file);
}

// Whether the journal is that of a transaction that finished: the mark
// holds the journal's exact text.
bool journal_marked_complete(std::string_view directory, const std::string &journal_text) {
  std::string mark;
  return platform::read_whole_file(service::join_path(directory, kCompleteMark), &mark,
                                   journal_text.size() + 1) &&
         mark == journal_text;
}

common::Status remove_mark(std::string_view directory) {
  std::string mark = service::join_path(directory, kCompleteMark);
  if (platform::path_exists(mark) && !platform::delete_file(mark))
    return common::fail("升级成功，但恢复材料清理失败，请重试修复安装");
  return common::ok();
}

// Whether the service is registered once the rollback is done. The service
// program can be there without a registered service (a removal keeps it),
// so a journal that knows says whether to register it again; one written
// before that was kept goes by the program alone.
bool service_stays_registered(const Journal &journal) {
  return journal.existing[1] && journal.service_registered.value_or(true);
}

// The service goes back to what it was before the transaction. One that is
// to end unregistered went first (roll_back) and is never registered or
// started again, not even to put its data back: a rollback cut short would
// leave it running with no installation that owns it. Its database is put
// back in place instead, where the transaction had kept a copy of it.
common::Status restore_service(const Journal &journal, bool check_service) {
  if (!service_stays_registered(journal)) {
    if (journal.existing[1] && journal.database) return service::restore_rollback_database();
    return common::ok();
  }
  VARKO_TRY(run_service_tool(journal.database ? "--restore-upgrade" : "--install"));
  if (!check_service) return common::ok();
  return check_new_service_health();
}

common::Status roll_back(const Journal &journal, std::string_view directory, bool check_service) {
  if (journal.old) VARKO_TRY(Installation::validate(*journal.old));
  // No program file is touched while the service runs; one that is to end
  // unregistered goes at once, so that nothing can start it meanwhile.
  VARKO_TRY(service::run_stop_or_uninstall(!service_stays_registered(journal)));
  {
    auto target = files::lock_install_directory(journal.target, false);
    if (!target) return std::move(target).take_error();
    auto program_directory = service_directory();
    if (!program_directory) return std::move(program_directory).take_error();
    auto program = files::lock_install_directory(*program_directory, false);
    if (!program) return std::move(program).take_error();
    for (std::size_t i = 0; i < kPackageNames.size(); ++i) {
      VARKO_TRY(restore_program(i == 0 ? *target : *program, i, journal.existing[i], directory));
    }
  }
  VARKO_TRY(restore_service(journal, check_service));
  const std::string record = service::join_path(directory, "active.json");
  if (!journal.old) {
    if (platform::path_exists(record) && !platform::delete_file(record))
      return common::fail("无法恢复旧安装状态");
    VARKO_TRY(registry::restore_registration(journal.registration));
  } else {
    VARKO_TRY(Installation::save(record, *journal.old));
    VARKO_TRY(registry::write_registration(*journal.old));
  }
  return common::ok();
}

}  // namespace

common::Status mark_transaction_complete(std::string_view installation_directory) {
  std::string journal;
  if (!platform::read_whole_file(service::join_path(installation_directory, "transaction.json"), &journal,
                                 std::numeric_limits<std::size_t>::max()))
    return common::fail("无法读取恢复记录");
  const std::string mark = service::join_path(installation_directory, kCompleteMark);
  auto marked = commit_file(mark, journal);
  if (!marked) {
    for (const std::string &path : {mark, pending_path(mark)}) {
      if (platform::path_exists(path)) (void)platform::delete_file(path);
    }
  }
  return marked;
}

common::Status finish_transaction(std::string_view installation_directory) {
  VARKO_TRY(remove_recovery_material(installation_directory));
  return remove_mark(installation_directory);
}

common::Status recover_from_journal(std::string_view installation_directory, bool check_service) {
  const std::string path = service::join_path(installation_directory, "transaction.json");
  if (!platform::path_exists(path)) return common::ok();
  std::string text;
  if (!platform::read_whole_file(path, &text, std::numeric_limits<std::size_t>::max()))
    return common::fail("无法读取恢复记录");
  auto journal = Journal::deserialize(text);
  if (!journal) return common::fail("恢复记录损坏，请保留材料并修复安装");
  // The transaction finished and only its cleanup was cut short: the new
  // installation stays.
  if (journal_marked_complete(installation_directory, text))
    return finish_transaction(installation_directory);
  VARKO_TRY(roll_back(*journal, installation_directory, check_service));
  VARKO_TRY(remove_recovery_material(installation_directory));
  return remove_mark(installation_directory);
}

void remove_leftovers(std::string_view directory, const std::string &interrupted_target) {
  discard_uncommitted_material(directory);
  service::discard_interrupted_database_copies();
  std::vector<std::string> paths = {pending_path(service::join_path(directory, "active.json"))};
  if (!platform::path_exists(service::join_path(directory, "transaction.json")))
    paths.push_back(service::join_path(directory, kCompleteMark));
  for (const std::string &path : paths) {
    if (platform::path_exists(path)) (void)platform::delete_file(path);
  }
  (void)platform::reg_discard_interrupted_change(platform::RegistryHive::local_machine());
  if (auto program_directory = service_directory()) {
    files::remove_abandoned_files(*program_directory, [](std::string_view name) {
      return files::is_unplaced_program_name(name) || is_update_helper_temporary(name);
    });
  }
  std::vector<std::string> targets;
  if (!interrupted_target.empty()) targets.push_back(interrupted_target);
  if (auto record = Installation::load(); record && *record) targets.push_back((*record)->directory);
  for (const std::string &target : targets)
    files::remove_abandoned_files(target, files::is_unplaced_program_name);
}

namespace {

// The service an interrupted deploy found running runs again; one that is
// no longer registered has nothing to start. The deploy may have asked it to
// stop and been cut short while it was stopping: it is seen to answer.
common::Status restart_interrupted_service() {
  auto registered = service::service_registered();
  if (!registered) return std::move(registered).take_error();
  if (!*registered) return common::ok();
  return restart_answering_service();
}

// What an interrupted operation left of files, registration and record is
// put back or finished; the service a rollback puts back is checked to
// answer only when `check_service`. A service that the interrupted deploy
// stopped is left as it is.
common::Status recover_interrupted_files(std::string_view installation_directory, bool check_service) {
  VARKO_TRY(recover_from_journal(installation_directory, check_service));
  auto interrupted = load_deploy_state(installation_directory);
  remove_leftovers(installation_directory, interrupted ? interrupted->target : std::string());
  return common::ok();
}

// The service an interrupted deploy found running is started again, and
// only then does its record go, so that a recovery that could not start it
// (on a full disk) is tried again by the next one.
common::Status settle_interrupted_deploy(std::string_view installation_directory) {
  auto interrupted = load_deploy_state(installation_directory);
  if (interrupted && interrupted->service_was_running) VARKO_TRY(restart_interrupted_service());
  (void)discard_deploy_state(installation_directory);
  return common::ok();
}

// Removes the installation that the record names, the service first.
common::Status remove_recorded_installation(std::string_view installation_directory) {
  auto record = Installation::load();
  if (!record) return std::move(record).take_error();
  if (!*record) return common::fail("没有有效安装记录，拒绝猜测卸载目标");
  const std::string directory = (*record)->directory;
  VARKO_TRY(desktop_shutdown::close_desktops({directory}, true));
  {
    // Let go while the record still names the directory: a removal killed
    // before its marker is gone leaves it for the next run to find there.
    auto target = files::lock_install_directory(directory, false);
    if (!target) return std::move(target).take_error();
    auto desktop = files::open_install_file(*target, kPackageNames[0], true);
    if (!desktop) return std::move(desktop).take_error();
    VARKO_TRY(service::run_stop_or_uninstall(true));
    if (desktop->existed()) VARKO_TRY(files::delete_install_file(*desktop));
  }
  VARKO_TRY(registry::remove_registration());
  const std::string record_path = service::join_path(installation_directory, "active.json");
  if (platform::path_exists(record_path) && !platform::delete_file(record_path))
    return common::fail("无法清理有效安装记录");
  return common::ok();
}

// A stop whose asker died between the manager's record and the control
// leaves a service that runs on while it reads stopping, and no record of
// an operation that would start it again. That stop is sent now, and the
// service started afresh once it has ended. A record that it is to run
// comes first, so that whoever finds this run cut short (or failed) after
// the stop went starts it. A stop that went out is under way: whoever sent
// it meant the service to stop, and it is let end.
common::Status restart_service_left_stopping(std::string_view installation_directory) {
  auto registered = service::service_registered();
  if (!registered) return std::move(registered).take_error();
  if (!*registered) return common::ok();
  auto handle = service::open_service(platform::kServiceStop | platform::kServiceQueryStatus);
  if (!handle) return std::move(handle).take_error();
  auto status = handle->query_status();
  if (!status) return common::fail(common::with_windows_error("无法查询服务状态", status.error()));
  if (!service::stop_never_sent(status->status)) return common::ok();
  VARKO_TRY(save_deploy_state(installation_directory, DeployState{"", true}));
  // One that has ended meanwhile needs no stop.
  if (auto asked = handle->control(platform::kServiceControlStop);
      !asked && asked.error() != platform::ERROR_SERVICE_NOT_ACTIVE)
    return common::fail(common::with_windows_error("无法停止服务", asked.error()));
  return settle_interrupted_deploy(installation_directory);
}

}  // namespace

common::Status recover_interrupted_operation(std::string_view installation_directory) {
  // The cleanup can wait (for the machine hive): it comes before the start,
  // so that nothing lies between the start and the record's end.
  VARKO_TRY(recover_interrupted_files(installation_directory, true));
  return settle_interrupted_deploy(installation_directory);
}

common::Status recover_installation() {
  auto lock = acquire_operation_lock();
  if (!lock) return std::move(lock).take_error();
  VARKO_TRY(recover_interrupted_operation(lock->directory));
  return restart_service_left_stopping(lock->directory);
}

common::Status remove_desktop() {
  auto lock = acquire_operation_lock();
  if (!lock) return std::move(lock).take_error();
  // The service is about to go: a service that an interrupted deploy
  // stopped is not started again first, and none need answer. Only a
  // removal that fails before it has removed the service starts it again,
  // as a recovery would.
  VARKO_TRY(recover_interrupted_files(lock->directory, false));
  common::Status removed = remove_recorded_installation(lock->directory);
  if (removed) {
    (void)discard_deploy_state(lock->directory);
    return removed;
  }
  if (auto settled = settle_interrupted_deploy(lock->directory); !settled)
    return common::fail(removed.error() + "；" + settled.error());
  return removed;
}

}  // namespace installation::transaction
