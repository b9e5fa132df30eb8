#include "admin/error_box.h"

namespace admin {

// This build has no window layer yet; without a display a message box is
// answered at once, so there is nothing to show and nothing to wait for.
void show_error_box(const std::string &) {}

}  // namespace admin
