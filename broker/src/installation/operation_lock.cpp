// The operation lock that keeps installer operations apart.

#include "installation/apply.h"
#include "installation/deploy_state.h"
#include "installation/path_rules.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/paths.h"
#include "windows/protected_paths.h"
#include "windows/token_identity.h"

namespace installation::transaction {

common::Result<OperationLock> acquire_operation_lock() {
  auto identity = windows::process_identity();
  if (!identity) return std::move(identity).take_error();
  if (!identity->elevated) return common::fail("安装操作需要管理员权限");
  auto program_directory = service_directory();
  if (!program_directory) return std::move(program_directory).take_error();
  VARKO_TRY(files::create_protected_directory(*program_directory));
  std::string directory = service::join_path(*program_directory, "installation");
  VARKO_TRY(files::create_protected_directory(directory));
  replace_unreadable_deploy_state(directory);
  VARKO_TRY(windows::verify_protected_tree(directory, "", false));
  OperationLock lock{directory, {}};
  // Only the administrators may open the file: anyone who can open it can
  // hold its lock and so stop every installer operation.
  if (!platform::open_and_lock_private_file(service::join_path(directory, "operation.lock"), &lock.handle)) {
    if (platform::get_last_error() == platform::ERROR_LOCK_VIOLATION)
      return common::fail("已有安装或卸载操作正在进行");
    return common::fail("无法打开安装锁");
  }
  return lock;
}

}  // namespace installation::transaction
