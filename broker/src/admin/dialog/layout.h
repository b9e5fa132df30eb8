#pragma once
// Where everything of the approval window sits, computed from the reviews,
// the DPI and the window's size, with text measured through an interface so
// that the arithmetic is the same with or without a display.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dialog/palette.h"
#include "platform/gui.h"
#include "protocol/records.h"

namespace dialog {

using platform::gui::Rect;

// Logical pixels at the window's DPI.
inline int scale(int v, int dpi) { return (v * dpi + 48) / 96; }

enum TextStyle { kBody = 0, kTitle = 1, kCaption = 2, kHeading = 3 };
inline constexpr int kFontCount = 8;
// The font index of a text: its style, or style + 4 for the CJK face.
int font_index_for(std::string_view text, TextStyle style);

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // The advance width of the text in pixels with font `font_index`.
  virtual int width(std::string_view text, int font_index) = 0;
};

struct TextRun {
  std::string text;
  Rect rect;
  int font = 0;
  TextTone tone = TextTone::Primary;
};

struct LayoutInput {
  const std::vector<protocol::Review> *reviews = nullptr;
  std::string owner_account;
  int dpi = 96;
  int content_width = 0;  // the content window's client width
  bool details_expanded = false;
  bool key_held = false;
  std::string message;
};

struct Layout {
  std::vector<TextRun> runs;
  std::vector<Rect> cards;
  Rect details_button;
  Rect key_button;    // empty unless a private key is asked for
  Rect secret_frame;  // empty unless a secret is asked for
  int content_height = 0;
};

Layout lay_out(const LayoutInput &input, TextMeasurer &measurer);

// Appends the wrapped lines of one text; returns the y below them.
int add_text_block(std::vector<TextRun> &runs, TextMeasurer &measurer, int dpi, std::string_view text, int x,
                   int y, int width, TextStyle style, TextTone tone);

// The main window's parts: content area above the footer, footer buttons.
struct Frame {
  Rect content;
  Rect confirm;
  Rect cancel;
  int footer_top = 0;
};
Frame frame_for(int main_width, int main_height, int dpi);

// Scrolling of the content window.
struct ScrollState {
  int client_width = 0;
  int client_height = 0;
  int content_height = 0;
  int offset = 0;
  int dpi = 96;
};
std::optional<Rect> scroll_thumb_rect(const ScrollState &s);
int clamp_offset(const ScrollState &s, int v);
// WM_VSCROLL's request: the new offset, clamped.
int vscroll_offset(const ScrollState &s, unsigned code);
// WM_MOUSEWHEEL: the new offset, with the part of a notch kept in `remainder`.
int wheel_offset(const ScrollState &s, int delta, int &remainder);
// The offset that shows `control` (content coordinates) with a margin.
int offset_showing(const ScrollState &s, const Rect &control);
// Dragging the thumb from `start_y` with the offset then `start_offset`.
int drag_offset(const ScrollState &s, int start_offset, int start_y, int y);

}  // namespace dialog
