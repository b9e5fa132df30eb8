#pragma once
// The modal error box of the modes started by hand or by the installer.

#include <string>

namespace admin {

// A modal box without owner, caption "Varko 凭据服务", error icon and one OK
// button; returns once it is closed.
void show_error_box(const std::string &text);

// A modal warning box without owner, with OK and Cancel, Cancel the default
// button; true only when OK is chosen.
bool confirm_box(const std::string &caption, const std::string &text);

}  // namespace admin
