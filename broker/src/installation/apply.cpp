// The apply step of a deploy, the service tool, the update helper and the
// recovery material. Everything a rollback relies on is flushed before it is
// referred to: the rollback copies before the journal, the journal before
// the first program file is replaced.

#include "installation/apply.h"

#include <openssl/evp.h>

#include <cstdio>

#include "common/uuid.h"
#include "installation/health_probe.h"
#include "installation/journal.h"
#include "installation/path_rules.h"
#include "installation/program_version.h"
#include "installation/registry.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"
#include "service/paths.h"
#include "service/service_query.h"
#include "windows/protected_paths.h"

namespace installation::transaction {
namespace {

// Gives 64 lower-case hexadecimal digits, two for each of the 32 digest bytes; a digest call that
// fails or reports another length is an error.
common::Result<std::string> sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    return common::fail("无法生成安装记录");
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Success means that the write, the flush and the close all succeeded, so a caller may refer to
// the file afterwards. A failure does not delete what was created: install_update_helper removes
// its own temporary, and discard_uncommitted_material removes rollback copies.
common::Status write_flushed(std::string_view path, std::string_view content, std::uint32_t mode,
                             const char *create_text, const char *write_text) {
  platform::FileHandle file;
  if (!platform::create_always_file(path, mode, &file)) return common::fail(create_text);
  if (!platform::write_file(file, content.data(), content.size()) || !platform::flush_file_buffers(file) ||
      !platform::close_file(file))
    return common::fail(write_text);
  return common::ok();
}

// Copy i belongs to old[i], so the caller must pass the files in the order of kPackageNames. The
// loop does not look at existed(); the journal records separately which of the files were there.
common::Status save_rollback_copies(std::string_view directory,
                                    const std::array<const files::InstallFile *, 3> &old) {
  for (std::size_t i = 0; i < old.size(); ++i) {
    auto content = files::read_old_program(*old[i]);
    if (!content) return std::move(content).take_error();
    VARKO_TRY(
        write_flushed(rollback_path(directory, i), *content, 0600, "无法备份旧程序", "无法提交旧程序备份"));
  }
  return common::ok();
}

// The digest covers only the first package file, varko.exe, which is also the only name listed in
// the record. Each call draws a new generation, so two deploys of the same version still get
// different records.
common::Result<Installation> new_record(const ApplyInput &input) {
  auto digest = sha256_hex((*input.package)[0]);
  if (!digest) return std::move(digest).take_error();
  Installation record;
  record.schema = 1;
  record.directory = input.target_directory;
  record.version = std::string(kBuiltInVersion);
  record.sha256 = std::move(*digest);
  record.generation = common::new_ticket();
  record.files = {"varko.exe"};
  record.previous_directories = input.previous_directories;
  return record;
}

std::vector<std::string> tool_environment() {
  // The tool is our own program: it gets the system root it must act on and
  // a fixed search path, nothing of our caller's environment.
  std::string root(platform::kSystemRootVariable);
  root.append(1, '=').append(platform::system_root());
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::move(root)};
}

}  // namespace

// Index 1, for example, gives "rollback-1.bin", the copy of the old varko-broker.exe. Saving,
// discarding and removing all build the name here, so they agree on it.
std::string rollback_path(std::string_view installation_directory, std::size_t index) {
  return service::join_path(installation_directory, "rollback-" + std::to_string(index) + ".bin");
}

// Runs the installed service program with one argument and waits for it to end. The path check
// comes before the launch, so a program that fails it is not started.
common::Status run_service_tool(std::string_view argument) {
  auto program = service::installed_broker_path();
  if (!program) return std::move(program).take_error();
  VARKO_TRY(windows::verify_protected_path(*program, "", false));
  auto directory = service_directory();
  if (!directory) return std::move(directory).take_error();
  std::string native_program, native_directory;
  if (!platform::to_native_path(*program, &native_program) ||
      !platform::to_native_path(*directory, &native_directory))
    return common::fail("无法启动受保护服务管理工具");
  auto exit_code =
      platform::run_and_wait(native_program, {std::string(argument)}, native_directory, tool_environment());
  // No exit code means that the tool could not be run; a nonzero one means that it ran and
  // reported failure. The two get different texts.
  if (!exit_code) return common::fail("无法启动受保护服务管理工具");
  if (*exit_code != 0) return common::fail("服务管理操作失败");
  return common::ok();
}

// Writes and flushes the content under a temporary name in the helper's own directory, then moves
// it over the helper. A write cut short therefore leaves the old helper as it was.
common::Status install_update_helper(std::string_view content) {
  auto helper = service::installed_update_helper_path();
  if (!helper) return std::move(helper).take_error();
  // The cut keeps the dot: "name.exe" becomes "name.<ticket>.pending". is_update_helper_temporary
  // recognises this pattern, so a change here must be made there too.
  std::string temporary = helper->substr(0, helper->rfind('.') + 1) + common::new_ticket() + ".pending";
  // A copy of the service program that failed to become the helper only
  // takes space (perhaps the last of a full disk).
  auto discard = [&](common::Status failed) {
    if (platform::path_exists(temporary)) (void)platform::delete_file(temporary);
    return failed;
  };
  if (auto written = write_flushed(temporary, content, 0755, "无法暂存更新助手", "无法保存更新助手");
      !written)
    return discard(std::move(written));
  if (!platform::move_file_replace(temporary, *helper, true))
    return discard(common::fail("无法安装更新助手，请查看后台安装日志"));
  // The temporary name is gone after the move, so there is nothing to discard; a failed check is
  // reported with the new helper already in place.
  return windows::verify_protected_path(*helper, "", false);
}

bool is_update_helper_temporary(std::string_view name) {
  auto helper = service::installed_update_helper_path();
  if (!helper) return false;
  std::string_view file = *helper;
  // Without a backslash the search gives npos, and adding 1 wraps to 0, so the whole text is kept
  // as the name.
  file.remove_prefix(file.find_last_of('\\') + 1);
  std::string_view stem = file.substr(0, file.rfind('.') + 1);
  return name.size() > stem.size() && name.starts_with(stem) && name.ends_with(".pending");
}

void discard_uncommitted_material(std::string_view installation_directory) {
  // A pending journal is never read; rollback copies only while a journal
  // refers to them.
  std::vector<std::string> paths = {service::join_path(installation_directory, "transaction.pending")};
  // Once the journal exists a rollback needs the copies, so they stay; only the pending journal
  // goes.
  if (!platform::path_exists(service::join_path(installation_directory, "transaction.json"))) {
    for (std::size_t i = 0; i < kPackageNames.size(); ++i)
      paths.push_back(rollback_path(installation_directory, i));
  }
  for (const std::string &path : paths) {
    if (platform::path_exists(path)) (void)platform::delete_file(path);
  }
}

// The journal goes first: if a later deletion fails, some copies are left that nothing refers to,
// never a journal whose copies are missing. Files already gone are skipped, so the call can be
// repeated.
common::Status remove_recovery_material(std::string_view installation_directory) {
  const std::string paths[] = {service::join_path(installation_directory, "transaction.json"),
                               rollback_path(installation_directory, 0),
                               rollback_path(installation_directory, 1),
                               rollback_path(installation_directory, 2)};
  for (const std::string &path : paths) {
    if (!platform::path_exists(path)) continue;
    if (!platform::delete_file(path)) return common::fail("升级成功，但恢复材料清理失败，请重试修复安装");
  }
  return common::ok();
}

// Returns at the first failure and undoes nothing itself. Until the journal is committed no
// program file has changed; after that, the journal and the copies hold what a rollback needs. The
// order of the steps is therefore part of the contract.
common::Status apply_deployment(ApplyInput input) {
  const std::string &directory = input.operation_lock->directory;
  auto broker = files::open_install_file(*input.program_lock, kPackageNames[1], false);
  if (!broker) return std::move(broker).take_error();
  auto uninstaller = files::open_install_file(*input.program_lock, kPackageNames[2], false);
  if (!uninstaller) return std::move(uninstaller).take_error();
  // One index ties together the old file, its rollback copy, its flag in the journal and its new
  // content, so this order must match kPackageNames. File 0 was opened by the caller; the other
  // two are opened here.
  std::array<files::InstallFile *, 3> old = {input.target_program, &*broker, &*uninstaller};
  VARKO_TRY(save_rollback_copies(directory, {old[0], old[1], old[2]}));

  Journal journal;
  journal.old = input.old_record;
  journal.target = input.target_directory;
  for (std::size_t i = 0; i < old.size(); ++i) journal.existing[i] = old[i]->existed();
  journal.database = input.database_existed;
  // The registration and the service state are read now because the service tool and
  // write_registration change them further down.
  journal.registration = registry::snapshot_registration();
  auto registered = service::service_registered();
  if (!registered) return std::move(registered).take_error();
  journal.service_registered = *registered;
  auto text = journal.serialize();
  if (!text) return common::fail("无法生成安装记录");
  // A mark of an earlier finished transaction must never stand beside this
  // journal.
  std::string mark = service::join_path(directory, "transaction.complete");
  // A rollback that finds a mark only finishes the cleanup, so a stale one would keep this
  // transaction from being undone. A mark that cannot be deleted stops the deploy while the old
  // programs are still untouched.
  if (platform::path_exists(mark) && !platform::delete_file(mark)) return common::fail("无法暂存安装记录");
  VARKO_TRY(commit_file(service::join_path(directory, "transaction.json"), *text));

  for (std::size_t i = 0; i < old.size(); ++i) {
    // If the second replacement fails, the first file is already new; the journal and the copies
    // cover all three files, so a rollback can handle such a mix.
    VARKO_TRY(files::replace_program_file(*old[i], (*input.package)[i]));
  }
  // The service tool runs the new program: our handles on it go first.
  { auto closing = std::move(*broker); }
  { auto closing = std::move(*uninstaller); }
  VARKO_TRY(run_service_tool("--install"));
  // The helper, the registration and the active record follow only after the new service has
  // passed this check.
  VARKO_TRY(check_new_service_health());
  // The helper gets the same content as varko-broker.exe, package file 1.
  VARKO_TRY(install_update_helper((*input.package)[1]));
  auto record = new_record(input);
  if (!record) return std::move(record).take_error();
  VARKO_TRY(Installation::validate(*record));
  VARKO_TRY(registry::write_registration(*record));
  // Saving the active record does not complete the transaction: until mark_transaction_complete
  // has put its mark on disk, the journal still leads to a rollback.
  return Installation::save(service::join_path(directory, "active.json"), *record);
}

}  // namespace installation::transaction
