#include "store/backup.h"

#include <filesystem>
#include <system_error>

#include "platform/durable_copy.h"
#include "store/credential_store.h"
#include "store/dpapi_protector.h"

namespace store {

common::Status backup_database(std::string_view data_directory) {
  const std::filesystem::path directory(data_directory);
  const std::string database = (directory / kDatabaseFileName).string();
  std::error_code error;
  const auto status = std::filesystem::symlink_status(database, error);
  if (error || !std::filesystem::exists(status))
    return common::ok();  // nothing to back up: an older copy stays as it is
  {
    // Applies the version rule (a newer file is refused, a version 0 file
    // is brought to version 1) and closes the connection before the copy.
    auto opened = CredentialStore::open(database, std::make_unique<DpapiProtector>());
    if (!opened) return std::move(opened).take_error();
  }
  // Copied to a temporary file and renamed into place, so that a copy that
  // stops half-way never stands as a good backup.
  if (platform::replace_with_copy(database, (directory / kRollbackFileName).string()) != 0)
    return common::fail("无法备份服务数据库");
  return common::ok();
}

std::string format_backup_failure(std::string_view restart_error) {
  return "备份失败，且旧服务无法恢复：" + std::string(restart_error);
}

}  // namespace store
