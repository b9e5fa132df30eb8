#pragma once
// Replacing a file with a copy of another so that a crash or a full disk
// never leaves a half-written target in its place (CopyFile into a
// temporary name, then MoveFileEx with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH).

#include <cstdint>
#include <string>

namespace platform {

// What a copy is called beside its target until it replaces it.
inline constexpr const char *kCopyPendingSuffix = ".pending";

// Copies `source` to "<target>.pending" (created afresh, mode 0600, links
// never followed), flushes it to disk, renames it over `target` and
// flushes the directory. Returns 0 or a Windows error code; on failure the
// target is unchanged and the temporary file is removed.
std::uint32_t replace_with_copy(const std::string &source, const std::string &target);

// The account a copy is given before it replaces its target, for files that
// another account's process must own (the service's database).
struct CopyOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// As above; the temporary file is owned by `owner` before it is renamed.
std::uint32_t replace_with_copy(const std::string &source, const std::string &target, const CopyOwner &owner);

}  // namespace platform
