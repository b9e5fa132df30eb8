#include "admin/error_box.h"

#include "platform/gui.h"

namespace admin {

namespace gui = platform::gui;

// Without a display the box is answered at once with Cancel: nothing is
// shown, nothing is waited for, and nothing is ever confirmed.
void show_error_box(const std::string &text) {
  (void)gui::message_box(nullptr, text, "Varko 凭据服务", gui::BoxButtons::kOk, gui::BoxIcon::kError);
}

bool confirm_box(const std::string &caption, const std::string &text) {
  return gui::message_box(nullptr, text, caption, gui::BoxButtons::kOkCancel, gui::BoxIcon::kWarning) ==
         gui::BoxAnswer::kOk;
}

}  // namespace admin
