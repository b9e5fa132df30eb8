/*
 * Answers each question with Cancel at once, ignoring text and caption.
 */
#include "installation/confirm_box.h"

namespace installation {

ConfirmAnswer ask_ok_cancel(std::string_view, std::string_view) { return ConfirmAnswer::kCancel; }

}  // namespace installation
