#pragma once
// The service's fixed places, built from the Windows known folders, and the
// one form in which a failed Windows call is reported.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace service {

enum class KnownFolderId { ProgramData, ProgramFiles, Profile, UserProfiles };

// "无法定位系统目录" when the folder cannot be resolved.
common::Result<std::string> known_folder_path(KnownFolderId folder);

// ProgramData\VarkoBroker: the credential database and its marker.
common::Result<std::string> service_data_dir();
// Program Files\Varko\varko-broker.exe: the only copy the service runs.
common::Result<std::string> installed_broker_path();
// Program Files\Varko\varko-update-helper-2.1.0.exe.
common::Result<std::string> installed_update_helper_path();

// The parent of a Windows path text, or nothing when it has none.
std::optional<std::string> windows_parent(std::string_view path);

// `name` inside `directory`, with one "\" between them.
std::string join_path(std::string_view directory, std::string_view name);

// The current process must be elevated; otherwise `refusal`.
common::Status require_elevated(const char *refusal);

// "<message>（Windows 错误 N）" with the calling thread's last error.
std::string last_error_message(std::string_view message);

}  // namespace service
