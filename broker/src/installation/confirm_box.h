#pragma once
// The installer's one question to the user (whether running desktops may be
// closed), behind a seam until the window layer's message box is part of
// this build. Without a display nobody can answer OK, so the answer is
// Cancel.

#include <string_view>

namespace installation {

enum class ConfirmAnswer { kOk, kCancel };

// A modal OK/Cancel box without owner, warning icon, Cancel the default.
ConfirmAnswer ask_ok_cancel(std::string_view text, std::string_view caption);

}  // namespace installation
