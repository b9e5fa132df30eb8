#pragma once
// The user's light or dark application setting.

namespace admin {

// True when the user's AppsUseLightTheme setting is 0; a missing or
// differently typed value means light.
bool system_prefers_dark_theme();

}  // namespace admin
