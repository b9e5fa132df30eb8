#pragma once
// The transaction of a deploy: the machine-wide operation lock, the apply
// step that saves what it changes before changing it, the rollback from the
// journal, and what the apply step and the rollback share.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installation/install_files.h"
#include "installation/record.h"
#include "platform/paths.h"

namespace installation::transaction {

// The three program files of a release, in their fixed order.
inline constexpr std::array<const char *, 3> kPackageNames = {"varko.exe", "varko-broker.exe",
                                                              "uninstall.exe"};
using PackageFiles = std::array<std::string, 3>;

// The held installation\operation.lock; dropping it releases the lock.
struct OperationLock {
  std::string directory;  // the installation directory
  platform::FileHandle handle;
};

common::Result<OperationLock> acquire_operation_lock();

struct ApplyInput {
  files::DirectoryLock *program_lock;
  files::InstallFile *target_program;
  const OperationLock *operation_lock;
  std::optional<Installation> old_record;
  std::string target_directory;
  bool database_existed = false;
  const PackageFiles *package;
  std::vector<std::string> previous_directories;
};

common::Status apply_deployment(ApplyInput input);
common::Status run_service_tool(std::string_view argument);
common::Status install_update_helper(std::string_view content);
common::Status remove_recovery_material(std::string_view installation_directory);

// Where the apply step keeps its copy of the old program file `index` (in
// the order of kPackageNames).
std::string rollback_path(std::string_view installation_directory, std::size_t index);

// After a successful apply: marks the journal as that of a finished
// transaction, then removes the material, the mark last. A rollback that
// finds the mark beside its journal only finishes the cleanup.
common::Status finish_transaction(std::string_view installation_directory);

common::Status recover_from_journal(std::string_view installation_directory);

}  // namespace installation::transaction
