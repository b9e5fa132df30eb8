// The window procedure shared by the main and the content window, their
// painting and scrolling, and the owner-drawn buttons.

#include <algorithm>

#include "admin/dialog/approval_window.h"
#include "admin/dialog/texts.h"
#include "admin/subclass.h"

namespace dialog {

namespace gui = platform::gui;
using gui::LParam;
using gui::LResult;
using gui::WParam;

namespace {

// Given for WM_USER whichever of the two windows receives it.
constexpr LResult kUserReply = 0x534B0001;

// Works only for the main and the content window. A subclassed control keeps its previous window
// procedure in the same user data, so the cast would be wrong there.
ApprovalWindow *state_of(Hwnd window) { return reinterpret_cast<ApprovalWindow *>(gui::user_data(window)); }

bool any_delete(const ApprovalWindow &w) {
  return std::any_of(w.reviews.begin(), w.reviews.end(), is_delete);
}

void paint_main(ApprovalWindow &w, gui::Dc &dc) {
  gui::Rect client = gui::client_rect(w.main);
  dc.fill_rect(client, w.colors.background);
  const int y = client.height() - w.s(88);
  dc.fill_rect({0, y, client.width(), y + 1}, w.colors.border);
}

// Turns content coordinates into window coordinates: at a scroll offset of 100, a card from 250 to
// 330 is drawn from 150 to 230.
gui::Rect shifted(const gui::Rect &r, int offset) {
  return {r.left, r.top - offset, r.right, r.bottom - offset};
}

// Paints back to front, so the text runs come last and lie on their cards. The thumb is drawn
// where scroll_thumb_rect puts it, unshifted, because it does not move with the content.
void paint_content(ApprovalWindow &w, gui::Dc &dc) {
  gui::Rect client = gui::client_rect(w.content);
  dc.fill_rect(client, w.colors.background);
  const int offset = w.scroll_offset;
  if (w.secret_edit)
    dc.round_rect(shifted(w.secret_frame, offset), w.s(7), w.colors.input,
                  gui::focus() == w.secret_edit ? w.colors.accent : w.colors.border);
  if (auto thumb = scroll_thumb_rect(w.scroll_state()))
    dc.round_rect(*thumb, w.s(5), w.colors.muted, w.colors.muted);
  // A partly visible rectangle still counts: with a client height of 400, one from 390 to 420 is
  // drawn and one from 400 to 430 is skipped.
  const auto visible = [&](const gui::Rect &r) { return r.bottom >= 0 && r.top < client.height(); };
  for (const auto &card : w.cards)
    if (auto r = shifted(card, offset); visible(r))
      dc.round_rect(r, w.s(10), w.colors.surface, w.colors.border);
  // DT_NOPREFIX keeps an ampersand in a name as it is; without it the character would vanish and
  // underline the next one.
  for (const auto &run : w.runs)
    if (auto r = shifted(run.rect, offset); visible(r))
      dc.draw_text(run.text, r, w.fonts[static_cast<std::size_t>(run.font)], tone_color(w.colors, run.tone),
                   gui::DT_SINGLELINE | gui::DT_VCENTER | gui::DT_NOPREFIX);
}

// Hover is not stored but worked out from the cursor position at each paint, so it is only as
// fresh as the last repaint. button_subclass_proc asks for one on mouse and focus changes.
void draw_button(ApprovalWindow &w, const gui::DrawItem &item) {
  gui::Dc &dc = *item.dc;
  const gui::Point cursor = gui::screen_to_client(item.item, gui::cursor_pos());
  const bool hot = gui::client_rect(item.item).contains(cursor);
  const bool pressed = item.state & gui::ODS_SELECTED;
  dc.fill_rect(item.rect, w.colors.background);
  gui::Rect r{item.rect.left + 1, item.rect.top + 1, item.rect.right - 1, item.rect.bottom - 1};
  gui::Color text = w.colors.text;
  // One delete in the batch is enough for the danger colours. This button's face ignores hover and
  // press; a press shows only in the shifted label.
  if (item.id == kConfirm) {
    const bool danger = any_delete(w);
    const gui::Color face = danger ? w.colors.danger : w.colors.accent;
    dc.round_rect(r, w.s(7), face, face);
    text = danger ? danger_button_text(w.dark) : w.colors.on_accent;
  } else {
    dc.round_rect(r, w.s(7), hot || pressed ? w.colors.surface_hot : w.colors.surface, w.colors.border);
  }
  std::string label = gui::window_text(item.item).substr(0, 128 * 3);
  gui::Rect text_rect = r;
  // Both edges move together, so the label sinks without changing the height it is centred in.
  if (pressed) text_rect.top += w.s(1), text_rect.bottom += w.s(1);
  dc.draw_text(label, text_rect, w.fonts[4], text,
               gui::DT_CENTER | gui::DT_VCENTER | gui::DT_SINGLELINE | gui::DT_NOPREFIX);
  if (item.state & gui::ODS_FOCUS)
    dc.focus_rect({r.left + w.s(4), r.top + w.s(4), r.right - w.s(4), r.bottom - w.s(4)}, text);
}

// The new dpi is stored first, so that the fonts and the layout made below already use it. lp
// points to the rectangle the system suggests for the new dpi.
void on_dpi_changed(ApprovalWindow &w, WParam wp, LParam lp) {
  w.dpi = gui::loword(wp);
  w.create_fonts();
  const auto &suggested = *reinterpret_cast<const gui::Rect *>(lp);
  gui::Rect area = gui::work_area_near({suggested.left, suggested.top});
  const int width = std::min(area.width() - w.s(24), suggested.width());
  const int height = std::min(area.height() - w.s(32), suggested.height());
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires. In an area from 0 to 1000, a window 900 wide with a suggested left of 300 lands at
  // 100.
  const int x = std::clamp(suggested.left, area.left, std::max(area.left, area.right - width));
  const int y = std::clamp(suggested.top, area.top, std::max(area.top, area.bottom - height));
  gui::set_window_pos(w.main, x, y, width, height, true, true);
  // Called even if the size stayed the same and no WM_SIZE came, since the fonts and the dpi have
  // changed anyway.
  w.layout();
}

// The scroll strip begins w.s(6) left of the thumb and has no limit on the right. Presses outside
// it, or while there is no thumb, get the default handling; above or below the thumb they scroll
// by one client height.
LResult on_left_down(ApprovalWindow &w, Hwnd window, WParam wp, LParam lp) {
  auto thumb = scroll_thumb_rect(w.scroll_state());
  const gui::Point p = gui::point_of(lp);
  if (window != w.content || !thumb || p.x < thumb->left - w.s(6))
    return gui::def_window_proc(window, gui::WM_LBUTTONDOWN, wp, lp);
  const int h = gui::client_rect(w.content).height();
  if (p.y < thumb->top) {
    w.scroll_to(w.scroll_offset - h);
  } else if (p.y >= thumb->bottom) {
    w.scroll_to(w.scroll_offset + h);
  } else {
    // Each later move is measured from this starting point, not from the move before, so rounding
    // cannot add up during a drag. The capture keeps moves and the release coming when the pointer
    // leaves the window.
    w.dragging = true;
    w.drag_start_y = p.y;
    w.drag_start_offset = w.scroll_offset;
    gui::set_capture(w.content);
  }
  return 0;
}

LResult on_scrolling(ApprovalWindow &w, Hwnd window, unsigned message, WParam wp, LParam lp) {
  switch (message) {
    case gui::WM_VSCROLL:
      w.scroll_to(vscroll_offset(w.scroll_state(), gui::loword(wp)));
      return 0;
    case gui::WM_MOUSEWHEEL:
      // The wheel delta is signed: the cast turns 0xFF88 into -120, where the plain high word
      // would read as 65416.
      w.scroll_to(
          wheel_offset(w.scroll_state(), static_cast<std::int16_t>(gui::hiword(wp)), w.wheel_remainder));
      return 0;
    case gui::WM_LBUTTONDOWN:
      return on_left_down(w, window, wp, lp);
    case gui::WM_MOUSEMOVE:
      if (w.dragging)
        w.scroll_to(drag_offset(w.scroll_state(), w.drag_start_offset, w.drag_start_y, gui::point_of(lp).y));
      return 0;
    case gui::WM_LBUTTONUP:
      if (w.dragging) {
        // Cleared first, because releasing the capture itself brings a WM_CAPTURECHANGED.
        w.dragging = false;
        gui::release_capture();
      }
      return 0;
    default:  // WM_CAPTURECHANGED
      w.dragging = false;
      return 0;
  }
}

}  // namespace

LResult window_proc(Hwnd window, unsigned message, WParam wp, LParam lp) {
  ApprovalWindow *w = state_of(window);
  // Messages sent before the state is attached, such as those during creation, take this path.
  if (!w) return gui::def_window_proc(window, message, wp, lp);
  switch (message) {
    case gui::WM_SIZE:
      if (window == w->main) w->layout();
      return 0;
    case gui::WM_PAINT:
      if (window == w->main)
        paint_main(*w, *reinterpret_cast<gui::Dc *>(wp));
      else
        paint_content(*w, *reinterpret_cast<gui::Dc *>(wp));
      return 0;
    case gui::WM_ERASEBKGND:
      // Claims the erasing as done: both paint functions fill the whole client area themselves,
      // and a separate erase would flicker.
      return 1;
    case gui::WM_CLOSE:
      // Only sets the flag. The message does not reach the default procedure, which would destroy
      // the window here.
      w->finished = true;
      return 0;
    case gui::WM_DRAWITEM:
      draw_button(*w, *reinterpret_cast<const gui::DrawItem *>(lp));
      return 1;
    case gui::WM_COMMAND:
      // A high word of 0 is a button click. The edit's notifications carry other codes; they
      // repaint the content, so that the secret frame's border follows the focus.
      if (gui::hiword(wp) == 0) w->on_command(gui::loword(wp));
      if (gui::loword(wp) == kSecretEdit) gui::invalidate(w->content);
      return 0;
    case gui::WM_VSCROLL:
    case gui::WM_MOUSEWHEEL:
    case gui::WM_LBUTTONDOWN:
    case gui::WM_MOUSEMOVE:
    case gui::WM_LBUTTONUP:
    case gui::WM_CAPTURECHANGED:
      return on_scrolling(*w, window, message, wp, lp);
    case gui::WM_CTLCOLOREDIT: {
      auto *colors = reinterpret_cast<gui::EditColors *>(lp);
      colors->text = w->colors.text;
      colors->background = w->colors.input;
      return 1;
    }
    case gui::WM_DPICHANGED:
      if (window == w->main) on_dpi_changed(*w, wp, lp);
      return 0;
    case gui::WM_USER:
      return kUserReply;
    default:
      return gui::def_window_proc(window, message, wp, lp);
  }
}

LResult button_subclass_proc(Hwnd button, unsigned message, WParam wp, LParam lp) {
  switch (message) {
    case gui::WM_MOUSEMOVE:
    case gui::WM_SETFOCUS:
    case gui::WM_KILLFOCUS:
    case gui::WM_MOUSELEAVE:
      gui::invalidate(button);
      break;
    // Swallowed because dialog keyboard handling sends it to move the default-button look, which
    // would replace the owner-drawn style and end the calls to draw_button.
    case gui::BM_SETSTYLE:
      return 0;
    default:
      break;
  }
  return admin::call_previous_proc(button, message, wp, lp);
}

}  // namespace dialog
