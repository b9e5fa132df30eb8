#pragma once
// Security descriptors written in SDDL: the conversion, and the texts that
// protect the service's pipe and process.

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/security.h"

namespace windows {

// Full access for LocalSystem, the Administrators and the service's own
// account; Authenticated Users may open the pipe, read and write
// (0x12019B = FILE_GENERIC_READ, FILE_WRITE_DATA, FILE_WRITE_EA,
// FILE_WRITE_ATTRIBUTES) but not create an instance (no FILE_APPEND_DATA);
// medium integrity, no write up.
std::string pipe_security_sddl(std::string_view own_sid);
// Only LocalSystem, the Administrators and the service's own account.
std::string process_security_sddl(std::string_view own_sid);
// Owner and group Administrators, a protected list with full file access for
// LocalSystem, the Administrators and the given account, inherited by files
// and subdirectories.
std::string protected_directory_sddl(std::string_view trusted_sid);

// "无法创建安全描述符" with the Windows error code when the text is not SDDL.
common::Result<platform::SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

}  // namespace windows
