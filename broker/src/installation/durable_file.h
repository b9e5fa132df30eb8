#pragma once
// Replacing a small file whole, so that a crash leaves either the complete
// old content or the complete new one: the bytes go to the pending file
// beside the target (its extension replaced by "pending"), are flushed to
// the disk, and the pending file is moved over the target with
// write-through. The installation record, the transaction journal and the
// update ticket record are written this way.

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace installation {

struct DurableWrite {
  // The target's permission bits when the pending file is new.
  std::uint32_t mode = 0644;
  // The pending file cannot be created or emptied.
  const char *create_failed = "";
  // A write, the flush or the close of the pending file failed; it stays
  // beside the target.
  const char *save_failed = "";
  // The move over the target failed; the pending file stays beside it.
  const char *move_failed = "";
  // The move fails while a reader holds the target open denying writes
  // (platform::open_file_deny_write); the pending file is then removed, as
  // nothing will ever move it.
  bool honour_readers = false;
  // When set, the pending file is given to this account (owner and group)
  // before anything is written to it, whoever writes it.
  std::string_view owner_sid{};
};

common::Status write_file_durably(std::string_view target, std::string_view bytes, const DurableWrite &how);

}  // namespace installation
