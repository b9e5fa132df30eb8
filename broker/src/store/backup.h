#pragma once
// The copy of the credential database that an upgrade takes before program
// files are replaced, so that a failed upgrade can put it back.

#include <string>
#include <string_view>

#include "common/result.h"

namespace store {

inline constexpr std::string_view kDatabaseFileName = "credentials.v1.db";
inline constexpr std::string_view kRollbackFileName = "credentials.rollback.db";

// Copies `<data_directory>/credentials.v1.db` to `credentials.rollback.db`
// beside it, after applying the schema version rule. No database: nothing
// to do. The directory is a native path.
common::Status backup_database(std::string_view data_directory);

// "备份失败，且旧服务无法恢复：" followed by the restart failure.
std::string format_backup_failure(std::string_view restart_error);

}  // namespace store
