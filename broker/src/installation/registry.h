#pragma once
// The machine registration of an installed desktop: the product key, whose
// default value names the installation directory, and the uninstall entry.
// Written from the installation record, snapshotted into the transaction
// journal, restored from it, removed, and scanned for registered directories.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "installation/journal.h"
#include "installation/record.h"
#include "platform/registry.h"

namespace installation::registry {

inline constexpr std::string_view kProductKey = "Software\\morwent\\Varko";
inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varko";

// The uninstall values, in the order they are written, snapshotted and
// restored.
inline constexpr std::string_view kUninstallNames[] = {"DisplayName",     "Publisher",   "DisplayVersion",
                                                       "InstallLocation", "DisplayIcon", "UninstallString",
                                                       "MainBinaryName"};

common::Result<platform::RegistryKey> open_key(const platform::RegistryHive &root, std::string_view path,
                                               std::uint32_t access, bool create);

// A REG_SZ value as text, or nothing for whatever cannot be read as one.
std::optional<std::string> read_string_value(const platform::RegistryHive &root, std::string_view path,
                                             std::string_view name);

common::Status write_string_value(const platform::RegistryHive &root, std::string_view path,
                                  std::string_view name, std::string_view text);

// HKEY_LOCAL_MACHINE's uninstall entry, one result per name.
std::vector<std::optional<std::string>> read_uninstall_values(const std::vector<std::string_view> &names);

// The current registration as the journal keeps it.
Snapshot snapshot_registration();

common::Status write_registration(const Installation &record);
common::Status remove_registration();
common::Status restore_registration(const Snapshot &snapshot);

// Adds the directories registered under `root` that hold this product's
// desktop program and are not in the list yet.
void add_registered_directories(const platform::RegistryHive &root, std::vector<std::string> &directories);

}  // namespace installation::registry
