#pragma once
// The service's data directory and the program directories are trusted only
// while no ordinary account can change them, and the data directory only
// while no ordinary account can even read it. These checks refuse links
// (reparse points), second hard links, owners outside a small trusted set,
// and allow entries that give any other account a forbidden right.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/accounts.h"
#include "platform/paths.h"
#include "platform/security.h"

namespace windows {

inline constexpr std::string_view TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Rights that change or delete: GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER,
// WRITE_DAC, DELETE, FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA,
// FILE_APPEND_DATA, FILE_WRITE_DATA.
inline constexpr std::uint32_t NON_STRICT_FORBIDDEN_MASK = 0x500D0156;
// Every generic and file-specific right, and the rights that change or
// delete: an account that may rewrite the list or take ownership can grant
// itself the rest, so they are forbidden in strict mode as well.
inline constexpr std::uint32_t STRICT_FORBIDDEN_MASK = 0xF00001FF | NON_STRICT_FORBIDDEN_MASK;

// SYSTEM, Administrators, TrustedInstaller, or exactly `trusted_sid` (the
// empty text matches nothing); byte for byte.
bool is_trusted_sid(std::string_view sid, std::string_view trusted_sid);

common::Result<std::string> sid_to_string(const platform::Sid &sid);

// The rules on one path's owner and list, as a pure function of its
// descriptor.
common::Status check_protected_descriptor(const platform::SecurityDescriptor &descriptor,
                                          std::string_view trusted_sid, bool strict);

// The same rules plus the link rules, on an object already opened without
// following links.
common::Status verify_protected_handle(const platform::FileHandle &handle, std::string_view trusted_sid,
                                       bool strict);

common::Status verify_protected_path(std::string_view path, std::string_view trusted_sid, bool strict);

// The path and everything below it, depth first in listing order; the first
// failure ends the walk. Links are refused, never entered. Trees deeper than
// kMaxProtectedTreeDepth fail as unlistable.
inline constexpr std::size_t kMaxProtectedTreeDepth = 128;
common::Status verify_protected_tree(std::string_view path, std::string_view trusted_sid, bool strict);

// Creates the last segment of `path` with the protected directory descriptor
// (an existing directory is kept as it is) and verifies the tree strictly.
common::Status create_protected_directory(std::string_view path, std::string_view trusted_sid);

}  // namespace windows
