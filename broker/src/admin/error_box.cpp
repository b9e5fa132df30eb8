#include "admin/error_box.h"

namespace admin {

// This build has no window layer yet. Without a display a message box is
// answered at once with Cancel: nothing is shown, nothing is waited for, and
// nothing is ever confirmed.
void show_error_box(const std::string &) {}

bool confirm_box(const std::string &, const std::string &) { return false; }

}  // namespace admin
