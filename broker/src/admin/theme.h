#pragma once
// The user's light or dark application setting.

namespace platform {
class RegistryHive;
}

namespace admin {

// True when the hive's AppsUseLightTheme setting is the DWORD 0; a missing
// key or value, or a value of another type or size, means light.
bool hive_prefers_dark_theme(const platform::RegistryHive &hive);

// The same for the calling user's own hive.
bool system_prefers_dark_theme();

}  // namespace admin
