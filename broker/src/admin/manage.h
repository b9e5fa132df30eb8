#pragma once
// The elevated approval mode (`--manage`) as the program entry calls it.

#include <string>
#include <string_view>

#include "common/result.h"

namespace admin {

// "dark" → true, "light" → false, compared case-sensitively; anything else
// is refused.
common::Result<bool> parse_theme(std::string_view word);

common::Status run_manage(const std::string &ticket, bool dark);

// Same as run_manage, with the palette taken from the user's light or dark
// application setting.
common::Status run_manage_default_theme(const std::string &ticket);

}  // namespace admin
