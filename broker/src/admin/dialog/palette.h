#pragma once
// The approval window's two palettes and its text tones.

#include <array>

#include "platform/gui.h"

namespace dialog {

using platform::gui::Color;

enum class TextTone { Primary = 0, Muted = 1, Warning = 2, Danger = 3, Accent = 4 };

struct ThemePalette {
  Color background;
  Color surface;
  Color input;
  Color border;
  Color text;
  Color muted;
  Color accent;
  Color on_accent;
  Color danger;
  Color warning;
  Color surface_hot;
};

ThemePalette palette(bool dark);
Color tone_color(const ThemePalette &colors, TextTone tone);
// The confirm button's text when any review deletes a session.
Color danger_button_text(bool dark);

}  // namespace dialog
