#include "installation/durable_file.h"

#include <string>

#include "installation/pretty_json.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "windows/security_descriptor.h"

namespace installation {
namespace {

bool give_to_owner(const platform::FileHandle &file, std::string_view sid) {
  if (sid.empty()) return true;
  auto descriptor = windows::security_descriptor_from_sddl("O:" + std::string(sid) + "G:" + std::string(sid));
  return descriptor && platform::set_file_security(file, *descriptor);
}

}  // namespace

common::Status write_file_durably(std::string_view target, std::string_view bytes, const DurableWrite &how) {
  const std::string pending = pending_path(target);
  platform::FileHandle file;
  if (!platform::create_always_file(pending, how.mode, &file) || !give_to_owner(file, how.owner_sid))
    return common::fail(how.create_failed);
  // On the disk before it takes the target's name: a crash right after the
  // move must not leave an empty or torn file behind.
  const bool written =
      platform::write_file(file, bytes.data(), bytes.size()) && platform::flush_file_buffers(file);
  // Closed in any case, and its result counts as much as the flush's.
  if (!platform::close_file(file) || !written) return common::fail(how.save_failed);
  const bool moved = how.honour_readers ? platform::move_file_replace_unless_shared(pending, target, true)
                                        : platform::move_file_replace(pending, target, true);
  if (!moved) {
    if (how.honour_readers && platform::get_last_error() == platform::ERROR_SHARING_VIOLATION)
      (void)platform::delete_file(pending);
    return common::fail(how.move_failed);
  }
  return common::ok();
}

}  // namespace installation
