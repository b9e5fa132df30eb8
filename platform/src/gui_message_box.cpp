// The modal message box: the text wrapped to the box, an icon mark and one
// to two buttons. Esc and the close button answer Cancel (No; OK for a box
// with OK alone); Enter or Space click the focused button.

#include <algorithm>

#include "gui_internal.h"

namespace platform::gui {

namespace {

constexpr Color kBackground = rgb(0xFF, 0xFF, 0xFF), kFooter = rgb(0xF0, 0xF0, 0xF0), kText = rgb(0, 0, 0);

// The box lives on the stack of message_box, and box_proc reaches it through the window's user
// data. The procedure writes answered and answer_id, and the modal loop reads them.
struct Box {
  std::vector<std::string> lines;
  BoxIcon icon = BoxIcon::kError;
  Font font = nullptr;
  int dpi = 96;
  int footer = 0;
  int line_height = 0;
  bool answered = false;
  int answer_id = 0;
  int escape_id = 0;
};

// Adding 48, half of 96, rounds to the nearest pixel: 15 at 120 dpi is 18.75 and gives 1848 / 96 =
// 19.
int scaled(const Box &box, int v) { return (v * box.dpi + 48) / 96; }

// Controls share the box of their top-level. The result is null until message_box has stored the
// pointer and again after it is cleared.
Box *box_of(Hwnd window) { return reinterpret_cast<Box *>(user_data(top_level_of(window))); }

// Breaks the text into lines no wider than `width`, at any character.
std::vector<std::string> wrap(std::string_view text, Font font, int width) {
  // There is always a line to append to, so empty text still yields one empty line.
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of a UTF-8 character, so a break never splits a well-formed
    // one: 0xE7 starts three bytes.
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A sequence cut off by the end of the text is shortened to the bytes that are left.
    n = std::min(n, text.size() - i);
    std::string_view ch = text.substr(i, n);
    i += n;
    if (ch == "\n") {
      lines.emplace_back();
      continue;
    }
    // Dropping the carriage return makes CR LF count as one line break.
    if (ch == "\r") continue;
    std::string candidate = lines.back() + std::string(ch);
    // A character wider than `width` still goes on an empty line; without that test each such
    // character would leave an empty line before it.
    if (!lines.back().empty() && text_extent(candidate, font).cx > width)
      lines.emplace_back(ch);
    else
      lines.back() = std::move(candidate);
  }
  return lines;
}

void paint_icon(Dc *dc, const Box &box, Rect r) {
  const Color color = box.icon == BoxIcon::kError     ? rgb(0xC4, 0x2B, 0x1C)
                      : box.icon == BoxIcon::kWarning ? rgb(0xE0, 0x9B, 0x00)
                                                      : rgb(0x00, 0x67, 0xC0);
  // The width as corner size makes the square a full circle, since fill_round takes it as the
  // diameter.
  dc->round_rect(r, r.width(), color, color);
  const char *mark = box.icon == BoxIcon::kError ? "\u00D7" : box.icon == BoxIcon::kQuestion ? "?" : "!";
  dc->draw_text(mark, r, box.font, rgb(0xFF, 0xFF, 0xFF), DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

LResult box_proc(Hwnd window, unsigned message, WParam w, LParam l) {
  Box *box = box_of(window);
  // Messages that arrive while create_window runs, or during destruction, find no box and get the
  // default handling.
  if (!box) return def_window_proc(window, message, w, l);
  switch (message) {
    case WM_PAINT: {
      // For WM_PAINT, w carries the drawing context that paint_tree built; it is valid only during
      // this call.
      auto *dc = reinterpret_cast<Dc *>(w);
      Rect r = client_rect(window);
      dc->fill_rect(r, kBackground);
      dc->fill_rect({0, r.bottom - box->footer, r.right, r.bottom}, kFooter);
      const int m = scaled(*box, 24);
      paint_icon(dc, *box, {m, m, m + scaled(*box, 32), m + scaled(*box, 32)});
      int y = m + scaled(*box, 4);
      for (const auto &line : box->lines) {
        // At 96 dpi the text starts at 24 + 48 = 72 and ends 24 before the right edge, which is
        // the 96 that message_box takes off the width for wrap.
        dc->draw_text(line, {m + scaled(*box, 48), y, r.right - m, y + box->line_height}, box->font, kText,
                      DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        y += box->line_height;
      }
      return 0;
    }
    case WM_COMMAND:
      box->answered = true;
      box->answer_id = loword(w);
      return 0;
    case WM_CLOSE:
      box->answered = true;
      box->answer_id = box->escape_id;
      return 0;
    default:
      return def_window_proc(window, message, w, l);
  }
}

// The numbers are the button ids that message_box assigns; 2 and other values mean Cancel.
BoxAnswer answer_of(int id) {
  switch (id) {
    case 1:
      return BoxAnswer::kOk;
    case 6:
      return BoxAnswer::kYes;
    case 7:
      return BoxAnswer::kNo;
    default:
      return BoxAnswer::kCancel;
  }
}

}  // namespace

BoxAnswer message_box(Hwnd, std::string_view text, std::string_view caption, BoxButtons buttons,
                      BoxIcon icon) {
  // This is returned when the box can't be shown or its loop ends without an answer, so a failure
  // never counts as consent.
  const BoxAnswer refused = buttons == BoxButtons::kYesNo ? BoxAnswer::kNo : BoxAnswer::kCancel;
  if (!open_display()) return refused;
  // The static runs the registration once per process, and `|| true` means its result is not
  // examined.
  static const bool registered = register_class({"VarkoBrokerMessageBox", box_proc}) || true;
  (void)registered;
  Box box;
  box.icon = icon;
  box.dpi = state().dpi;
  box.font = create_font(scaled(box, 14), 400, FontFace::kCjk);
  box.line_height = scaled(box, 22);
  box.footer = scaled(box, 56);
  const int width = scaled(box, 460);
  box.lines = wrap(text, box.font, width - scaled(box, 96));
  const int text_height = static_cast<int>(box.lines.size()) * box.line_height;
  // One line at 96 dpi gives 48 + max(22, 40) + 56 = 144; the 40 keeps room for the icon beside
  // short text.
  const int height = scaled(box, 24) * 2 + std::max(text_height, scaled(box, 40)) + box.footer;

  Hwnd window = create_window(0, "VarkoBrokerMessageBox", caption, WS_CAPTION | WS_SYSMENU, 0, 0, width,
                              height, nullptr, 0);
  if (!window) {
    delete_font(box.font);
    return refused;
  }
  set_user_data(window, reinterpret_cast<std::intptr_t>(&box));
  struct Choice {
    int id;
    const char *label;
  };
  std::vector<Choice> choices;
  if (buttons == BoxButtons::kOk) choices = {{1, "确定"}};
  if (buttons == BoxButtons::kOkCancel) choices = {{1, "确定"}, {2, "取消"}};
  if (buttons == BoxButtons::kYesNo) choices = {{6, "是"}, {7, "否"}};
  box.escape_id = buttons == BoxButtons::kOk ? 1 : buttons == BoxButtons::kYesNo ? 7 : 2;
  const int bw = scaled(box, 96), bh = scaled(box, 30), gap = scaled(box, 10);
  // The row ends 16 from the right edge. Two buttons at 96 dpi start at 460 - 16 - 2 * 106 + 10 =
  // 242, and the second ends at 348 + 96 = 444.
  int x = width - scaled(box, 16) - static_cast<int>(choices.size()) * (bw + gap) + gap;
  Hwnd default_button = nullptr;
  for (const auto &choice : choices) {
    Hwnd b = create_window(0, "BUTTON", choice.label, WS_CHILD | WS_VISIBLE | WS_TABSTOP, x,
                           height - box.footer + (box.footer - bh) / 2, bw, bh, window, choice.id);
    if (b) send_message(b, WM_SETFONT, reinterpret_cast<WParam>(box.font), 0);
    // The safe answer holds the focus, so a stray Enter changes nothing.
    if (b && choice.id == box.escape_id) default_button = b;
    x += bw + gap;
  }
  Rect area = work_area_near(cursor_pos());
  set_window_pos(window, area.left + (area.width() - width) / 2, area.top + (area.height() - height) / 2,
                 width, height, true, true);
  show_window(window);
  Hwnd previous_focus = set_focus(default_button);
  Msg msg;
  while (!box.answered) {
    // Zero or less means that the queue has ended or failed; the box then stays unanswered and
    // `refused` is returned.
    if (get_message(&msg) <= 0) break;
    // Esc is taken here before dispatch, so it works whichever control has the focus.
    if (msg.message == WM_KEYDOWN && msg.w == VK_ESCAPE) {
      box.answered = true;
      box.answer_id = box.escape_id;
      break;
    }
    if (!is_dialog_message(window, msg)) dispatch_message(msg);
  }
  const int id = box.answered ? box.answer_id : box.escape_id;
  // Clearing the pointer first keeps messages sent during destruction away from the box.
  set_user_data(window, 0);
  destroy_window(window);
  delete_font(box.font);
  // The window that had the focus may have been destroyed while the box was open.
  if (previous_focus && is_window(previous_focus)) set_focus(previous_focus);
  return box.answered ? answer_of(id) : refused;
}

}  // namespace platform::gui
