// The deploy operation: checks, preparation, the apply step, and the
// rollback decision when the apply step fails.

#include "installation/transaction.h"

#include <chrono>
#include <limits>
#include <optional>

#include "common/ascii.h"
#include "common/uuid.h"
#include "installation/apply.h"
#include "installation/caller.h"
#include "installation/deploy_state.h"
#include "installation/desktop_launch.h"
#include "installation/desktop_shutdown.h"
#include "installation/diagnostics.h"
#include "installation/health_probe.h"
#include "installation/install_log.h"
#include "installation/installer_result.h"
#include "installation/path_rules.h"
#include "installation/program_version.h"
#include "installation/record.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/paths.h"
#include "service/service_query.h"
#include "service/upgrade.h"
#include "windows/protected_paths.h"

namespace installation::transaction {
namespace {

common::Result<ProgramVersion> built_in() { return ProgramVersion::parse(kBuiltInVersion); }

// Programs of this platform are ELF files; Windows programs begin with "MZ".
bool is_program_image(std::string_view content) {
  return (content.size() >= 2 && content.substr(0, 2) == "MZ") ||
         (content.size() >= 4 && content.substr(0, 4) ==
                                     "\x7F"
                                     "ELF");
}

common::Result<std::string> read_next_package_file(std::string_view staging, std::size_t index) {
  std::string content;
  if (!platform::read_whole_file(service::join_path(staging, kPackageNames[index]), &content,
                                 std::numeric_limits<std::size_t>::max()))
    return common::fail("安装包文件不完整");
  return content;
}

common::Result<PackageFiles> read_package(std::string_view staging) {
  PackageFiles package;
  for (std::size_t i = 0; i < package.size(); ++i) {
    auto content = read_next_package_file(staging, i);
    if (!content) return std::move(content).take_error();
    package[i] = std::move(*content);
  }
  for (const std::string &content : package) {
    if (!is_program_image(content)) return common::fail("安装包程序格式无效");
  }
  return package;
}

// The staging directory: the running program's directory, which ordinary
// users cannot change, and never the program directory itself.
common::Result<std::string> checked_staging_directory() {
  auto staging = running_program_directory("安装暂存目录无效");
  if (!staging) return staging;
  auto parent = service::windows_parent(*staging);
  if (!parent) return common::fail("暂存目录无效");
  VARKO_TRY(windows::verify_protected_path(*parent, "", false));
  VARKO_TRY(windows::verify_protected_tree(*staging, "", false));
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  if (files::same_path(*staging, *program_directory))
    return common::fail("必须从安装包的独立受保护暂存目录部署");
  return *staging;
}

common::Status check_staged_desktop(std::string_view staging) {
  auto info = files::read_program_version(service::join_path(staging, "varko.exe"));
  if (!info) return std::move(info).take_error();
  if (info->product_name != "Varko" || !is_built_in_version(info->product_version))
    return common::fail("桌面与服务安装包版本不匹配");
  return common::ok();
}

common::Status check_not_newer(std::string_view version, const char *refusal) {
  auto parsed = ProgramVersion::parse(version);
  if (!parsed) return std::move(parsed).take_error();
  auto mine = built_in();
  if (!mine) return std::move(mine).take_error();
  if (compare(*parsed, *mine) > 0) return common::fail(refusal);
  return common::ok();
}

common::Status check_existing_target(std::string_view target, bool compare_version) {
  std::string path = service::join_path(target, "varko.exe");
  platform::FileHandle entry;
  platform::FileInformation metadata;
  if (!platform::open_path(path, &entry) || !platform::get_file_information(entry, &metadata))
    return common::ok();
  // A link is never followed, so no program is read through it: it is
  // refused for what it is, not as a program that cannot be recognised.
  if ((metadata.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return common::fail(files::kReparseOrTypeText);
  auto info = files::read_program_version(path);
  if (!info) return std::move(info).take_error();
  if (!common::ascii::equal_ignoring_case(info->product_name, "varko"))
    return common::fail("存在其他产品的 varko.exe，拒绝覆盖");
  if (compare_version) return check_not_newer(info->product_version, "目标目录中的版本更新，拒绝降级");
  return common::ok();
}

struct DeployRun {
  std::string target;
  bool is_update = false;
  std::optional<CallerContext> caller;
  std::string rollback = "not_required";
  // Set once the deploy's own record is on disk.
  std::optional<DeployState> state;
  // Set once the new installation stands, its service checked.
  bool applied = false;
  // Set when the preparation failed after it asked the running service to
  // stop: the stop may still be to come.
  bool stop_may_be_pending = false;
};

common::Status roll_back_failed_apply(const OperationLock &lock, bool service_was_running, DeployRun &run,
                                      const std::string &error) {
  discard_uncommitted_material(lock.directory);
  if (platform::path_exists(service::join_path(lock.directory, "transaction.json"))) {
    auto recovered = recover_from_journal(lock.directory);
    run.rollback = recovered ? "succeeded" : "failed";
    if (!recovered)
      return common::fail(error + "；自动恢复失败：" + recovered.error() +
                          "。恢复材料已保留，请重新运行安装包。");
    return common::fail(error);
  }
  if (service_was_running) {
    auto resumed = service::run_resume_upgrade();
    run.rollback = resumed ? "succeeded" : "failed";
    if (!resumed) return common::fail(error + "；恢复原服务失败：" + resumed.error());
  }
  return common::fail(error);
}

common::Status deploy_checked(DeployRun &run, const OperationLock &lock) {
  auto old = Installation::load();
  if (!old) return std::move(old).take_error();
  if (run.is_update && (!*old || !files::same_path((*old)->directory, run.target)))
    return common::fail("在线更新必须使用已登记的有效安装目录");
  auto candidates = collect_candidate_directories(*run.caller);
  if (!candidates) return std::move(candidates).take_error();
  // Only what the machine names is kept for later updates, which close the
  // desktops there without asking, whoever runs them.
  std::vector<std::string> previous = std::move(candidates->machine);
  if (*old)
    previous.insert(previous.end(), (*old)->previous_directories.begin(), (*old)->previous_directories.end());
  drop_target_from_directories(previous, run.target);
  dedup_directories(previous);
  desktop_shutdown::OwnDirectories own{std::move(candidates->caller_only), run.caller->identity.sid};
  drop_target_from_directories(own.directories, run.target);

  auto staging = checked_staging_directory();
  if (!staging) return std::move(staging).take_error();
  VARKO_TRY(check_staged_desktop(*staging));
  if (*old) VARKO_TRY(check_not_newer((*old)->version, "已安装版本更新，拒绝降级"));
  auto package = read_package(*staging);
  if (!package) return std::move(package).take_error();

  // Before the first change: whoever finds this deploy interrupted knows
  // its directory and whether to start the service again. A service that
  // reads stopping only by a stop never sent runs until this deploy sends
  // it, and so counts as running.
  DeployState state{run.target, service::service_counts_as_running()};
  VARKO_TRY(save_deploy_state(lock.directory, state));
  run.state = state;

  std::optional<files::DirectoryLock> target_lock;
  {
    auto locked = files::lock_install_directory(run.target, true);
    if (!locked) return std::move(locked).take_error();
    target_lock.emplace(std::move(*locked));
  }
  VARKO_TRY(check_existing_target(run.target, true));
  std::vector<std::string> shutdown = previous;
  shutdown.push_back(run.target);
  VARKO_TRY(desktop_shutdown::close_desktops(shutdown, !run.is_update, own));
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  auto program_lock = files::lock_install_directory(*program_directory, false);
  if (!program_lock) return std::move(program_lock).take_error();
  std::optional<files::InstallFile> target_program;
  {
    auto opened = files::open_install_file(*target_lock, kPackageNames[0], false);
    if (!opened) return std::move(opened).take_error();
    target_program.emplace(std::move(*opened));
  }
  if (target_program->existed()) VARKO_TRY(check_existing_target(run.target, false));

  auto data = service::service_data_dir();
  if (!data) return std::move(data).take_error();
  const bool database_existed = platform::path_exists(service::join_path(*data, "credentials.v1.db"));
  if (auto prepared = service::run_prepare_upgrade(); !prepared) {
    // One refused before it stopped anything left the service running.
    run.stop_may_be_pending = state.service_was_running && !service::running_service_pid();
    return prepared;
  }

  auto applied = apply_deployment({&*program_lock, &*target_program, &lock, *old, run.target,
                                   database_existed, &*package, std::move(previous)});
  // A rollback takes its own locks and must be able to replace varko.exe.
  target_program.reset();
  target_lock.reset();
  if (applied) applied = mark_transaction_complete(lock.directory);
  if (!applied) return roll_back_failed_apply(lock, state.service_was_running, run, applied.error());
  run.applied = true;

  VARKO_TRY(finish_transaction(lock.directory));
  if (!run.is_update) return common::ok();
  auto record = Installation::load();
  if (!record) return std::move(record).take_error();
  if (!*record) return common::fail("缺少安装记录");
  return start_desktop_as_caller((*record)->directory, *run.caller);
}

// Whether the service runs as the deploy ends. The new service answered its
// check, but may have died or been stopped since: one that no longer runs
// is started again and checked once more. A deploy that did not get so far
// only looks, unless its preparation left the old service stopping: that
// one is let finish its stop and started again.
common::Status service_runs_at_end(const DeployRun &run) {
  if (run.stop_may_be_pending) return restart_answering_service();
  if (service::running_service_pid()) return common::ok();
  if (!run.applied) return common::fail(kUnhealthyServiceText);
  return restart_answering_service();
}

// Recovers first, runs the deploy, cleans up, and then settles its record.
// One look at the service decides both what the deploy reports and whether
// the record goes: a look of its own for each could see the service running
// for the one and gone for the other. The look is the last step before the
// record's fate, since the cleanup can wait (for the machine hive) and a
// service that died in that wait would otherwise go unseen. When the
// service that should run does not, the record stays for the next run,
// which starts it, and a deploy that stands fails as the check would have;
// nothing is rolled back, the new installation is complete.
common::Status deploy_locked(DeployRun &run, const OperationLock &lock) {
  VARKO_TRY(recover_interrupted_operation(lock.directory));
  common::Status outcome = deploy_checked(run, lock);
  if (!run.state) return outcome;
  remove_leftovers(lock.directory, run.target);
  const bool should_run = run.applied || run.state->service_was_running;
  if (auto runs = should_run ? service_runs_at_end(run) : common::ok(); !runs) {
    // The installation now has a service, whether or not one ran before.
    if (run.applied && !run.state->service_was_running)
      (void)save_deploy_state(lock.directory, DeployState{run.target, true});
    if (run.applied && outcome) return common::fail(kUnhealthyServiceText);
    // The preparation's failure, and what became of the stop it asked for.
    if (run.stop_may_be_pending) return common::fail(outcome.error() + "；" + runs.error());
    return outcome;
  }
  (void)discard_deploy_state(lock.directory);
  return outcome;
}

}  // namespace

bool is_built_in_version(std::string_view text) {
  auto parsed = ProgramVersion::parse(text);
  auto mine = built_in();
  return parsed && mine && *parsed == *mine;
}

void drop_target_from_directories(std::vector<std::string> &directories, std::string_view target) {
  std::erase_if(directories,
                [&](const std::string &directory) { return files::same_path(directory, target); });
}

void dedup_directories(std::vector<std::string> &directories) {
  std::vector<std::string> kept;
  for (std::string &directory : directories) {
    if (!kept.empty() && files::same_path(kept.back(), directory)) continue;
    kept.push_back(std::move(directory));
  }
  directories = std::move(kept);
}

common::Status deploy_desktop(const std::string &directory, std::uint32_t caller_pid, bool is_update,
                              const std::string &operation_id) {
  diagnostics::InstallLogRecord log;
  log.operation_id = diagnostics::operation_id(operation_id);
  const auto start = std::chrono::steady_clock::now();
  DeployRun run{directory, is_update, std::nullopt, "not_required", std::nullopt, false, false};
  auto outcome = [&]() -> common::Status {
    auto caller = verify_installer_caller(caller_pid);
    if (!caller) return std::move(caller).take_error();
    run.caller.emplace(std::move(*caller));
    log.caller_mode = run.caller->mode;
    log.session = run.caller->session;
    auto lock = acquire_operation_lock();
    if (!lock) return std::move(lock).take_error();
    return deploy_locked(run, *lock);
  }();
  run.caller.reset();
  log.mode = is_update ? "update" : "install";
  log.elapsed = std::chrono::steady_clock::now() - start;
  log.target = directory;
  log.rollback = run.rollback;
  if (outcome) {
    log.phase = "complete";
    log.code = "ok";
    log.result = "success";
    log.exit_code = 0;
  } else {
    auto failure = diagnostics::classify_failure("--deploy-desktop", outcome.error());
    log.phase = failure.phase;
    log.code = failure.code;
    log.result = "failure";
    log.exit_code = 1;
    log.detail = outcome.error();
  }
  (void)diagnostics::write_log_record(log);
  return outcome;
}

common::Status deploy_desktop_new_operation(const std::string &directory, std::uint32_t caller_pid,
                                            bool is_update) {
  return deploy_desktop(directory, caller_pid, is_update, common::new_ticket());
}

}  // namespace installation::transaction
