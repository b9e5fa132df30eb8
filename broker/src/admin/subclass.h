#pragma once
// Subclassing a control: its previous window procedure is kept in its user
// data, and the new procedure hands on every message it does not keep.

#include <cstdint>

#include "platform/gui.h"

namespace admin {

inline void subclass_control(platform::gui::Hwnd control, platform::gui::WindowProc proc) {
  platform::gui::set_user_data(
      control, reinterpret_cast<std::intptr_t>(platform::gui::set_window_proc(control, proc)));
}

inline platform::gui::LResult call_previous_proc(platform::gui::Hwnd control, unsigned message,
                                                 platform::gui::WParam w, platform::gui::LParam l) {
  auto previous = reinterpret_cast<platform::gui::WindowProc>(platform::gui::user_data(control));
  return platform::gui::call_window_proc(previous, control, message, w, l);
}

}  // namespace admin
