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

// Whether a name in the program directory is that of an update helper not
// yet moved into place.
bool is_update_helper_temporary(std::string_view name);

// After an apply that failed before its journal was committed: the
// rollback copies and the pending journal refer to nothing and go, before
// the old service is started again (they may be what fills the disk).
void discard_uncommitted_material(std::string_view installation_directory);

// The end of a successful apply: a mark beside the journal holding its
// text. From the moment the mark is on disk the new installation stands,
// and a rollback that finds it only finishes the cleanup. A mark that could
// not be made durable is removed again and the transaction rolled back.
common::Status mark_transaction_complete(std::string_view installation_directory);

// After the mark: removes the material, the mark last.
common::Status finish_transaction(std::string_view installation_directory);

// Rolls back a transaction cut short, or finishes one that completed. The
// restored service is checked to answer unless `check_service` is false
// (a removal, which removes it next).
common::Status recover_from_journal(std::string_view installation_directory, bool check_service = true);

// Files only a running installer needs, left by one that died: pending
// records and journals, and, with no journal left to refer to them, the
// rollback copies and a completion mark; in the program directory and in
// the desktop directories (the given one and the recorded one), lock
// markers and new program files never moved into place; in the service's
// data directory, copies of the database cut short. Best effort: what
// cannot be removed now is tried again next time.
void remove_leftovers(std::string_view installation_directory, const std::string &target);

// What every operation does first under the operation lock: rolls back an
// interrupted transaction, starts the service again when an interrupted
// deploy had stopped it, and removes what interrupted runs left that
// nothing needs.
common::Status recover_interrupted_operation(std::string_view installation_directory);

}  // namespace installation::transaction
