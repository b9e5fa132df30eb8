#pragma once
// The secret edit's guard, reading it, and reading a private key from the
// clipboard.

#include <cstddef>

#include "common/result.h"
#include "common/secret.h"
#include "platform/gui.h"

namespace admin {

// The edit's text as UTF-8; at most `max_units` UTF-16 units.
common::Result<common::SecretString> read_edit_text(platform::gui::Hwnd edit, std::size_t max_units);

// The clipboard's text up to its first NUL, as UTF-8.
common::Result<common::SecretString> read_clipboard_private_key(platform::gui::Hwnd owner);

// Keeps the edit's text from other threads and from copy, cut and
// accessibility; the previous procedure is in the edit's user data.
platform::gui::LResult secret_edit_subclass_proc(platform::gui::Hwnd edit, unsigned message,
                                                 platform::gui::WParam w, platform::gui::LParam l);

}  // namespace admin
