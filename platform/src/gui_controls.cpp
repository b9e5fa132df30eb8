// The built-in controls: the push button and the secret edit.

#include <sodium.h>
#include <sys/mman.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <new>

#include "gui_internal.h"

namespace platform::gui {

// The buffer has a fixed capacity and never moves, so typing leaves no old copies of the secret in
// freed memory. Whether mlock worked is remembered for the destructor.
SecretUnits::SecretUnits(std::size_t units) : capacity(units) {
  data = static_cast<char16_t *>(::operator new(units * sizeof(char16_t)));
  sodium_memzero(data, units * sizeof(char16_t));
  // Kept out of swap where the system allows it; the edit works either way.
  locked = ::mlock(data, units * sizeof(char16_t)) == 0;
}

SecretUnits::~SecretUnits() {
  // Wiped before munlock, since unlocked pages may be swapped out.
  sodium_memzero(data, capacity * sizeof(char16_t));
  if (locked) ::munlock(data, capacity * sizeof(char16_t));
  ::operator delete(data);
}

void SecretUnits::clear() {
  // Wipes the whole capacity, not just the units in use.
  sodium_memzero(data, capacity * sizeof(char16_t));
  size = 0;
}

std::u16string utf16_of(std::string_view utf8) {
  // Sized before it is filled: the text may be a secret, and a string that
  // grew would leave unwiped copies of it behind.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 2)) return {};
  const auto length = static_cast<int32_t>(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // The first pass only counts. U_BUFFER_OVERFLOW_ERROR is its normal outcome with no room given,
  // so it is not a failure. Malformed UTF-8 becomes U+FFFD instead of stopping the conversion.
  u_strFromUTF8WithSub(nullptr, 0, &units, utf8.data(), length, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  // The room is exactly the counted length; a missing terminator is only a warning to ICU, which
  // U_FAILURE lets through.
  u_strFromUTF8WithSub(out.data(), units, nullptr, utf8.data(), length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    sodium_memzero(out.data(), out.size() * sizeof(char16_t));
    return {};
  }
  return out;
}

namespace {

constexpr Color kFace = rgb(0xF0, 0xF0, 0xF0), kBorder = rgb(0xAD, 0xAD, 0xAD), kText = rgb(0, 0, 0),
                kPressed = rgb(0xCC, 0xE4, 0xF7);

// The cast to 16 bits keeps the high word, the notification code, at 0, which is BN_CLICKED. An id
// of -1 thus arrives as 0xFFFF and not as a value with all high bits set.
void click(Hwnd button) {
  if (auto *parent = button->parent)
    send_message(parent, WM_COMMAND, static_cast<WParam>(static_cast<std::uint16_t>(button->id)),
                 reinterpret_cast<LParam>(button));
}

void paint_button(Hwnd button, Dc *dc) {
  Rect r = client_rect(button);
  if (button->style & BS_OWNERDRAW && button->parent) {
    unsigned state_bits = (button->pressed ? ODS_SELECTED : 0) | (focus() == button ? ODS_FOCUS : 0);
    // The item lives on this stack frame, so the parent may use it only while it handles the
    // message.
    DrawItem item{button->id, button, dc, r, state_bits};
    send_message(button->parent, WM_DRAWITEM, static_cast<WParam>(button->id),
                 reinterpret_cast<LParam>(&item));
    return;
  }
  dc->round_rect(r, 4, button->pressed ? kPressed : kFace, kBorder);
  dc->draw_text(button->text, r, button->font, kText, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (focus() == button) dc->focus_rect({r.left + 3, r.top + 3, r.right - 3, r.bottom - 3}, kText);
}

}  // namespace

// A click is a press and a release inside the button. The press captures the mouse so that the
// release arrives even from outside, and losing the capture cancels the press.
LResult button_proc(Hwnd button, unsigned message, WParam w, LParam l) {
  switch (message) {
    case WM_PAINT:
      paint_button(button, reinterpret_cast<Dc *>(w));
      return 0;
    case WM_LBUTTONDOWN:
      set_focus(button);
      button->pressed = true;
      set_capture(button);
      invalidate(button);
      return 0;
    case WM_LBUTTONUP: {
      // Saved before the capture is released, because WM_CAPTURECHANGED clears `pressed`.
      const bool was = button->pressed;
      button->pressed = false;
      if (state().capture == button) release_capture();
      invalidate(button);
      // The click comes last: the parent's handler may do anything, even close the window, and the
      // button is not touched afterwards.
      if (was && client_rect(button).contains(point_of(l))) click(button);
      return 0;
    }
    case WM_CAPTURECHANGED:
      button->pressed = false;
      invalidate(button);
      return 0;
    case BM_CLICK:
      click(button);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      invalidate(button);
      return 0;
    default:
      return def_window_proc(button, message, w, l);
  }
}

namespace {

// Inserts at the caret as many of the leading units as fit. With a limit of 100 and 98 units
// present, five new ones are cut to two. `units` must not point into the edit's own buffer, which
// is shifted first.
void insert_units(Hwnd edit, const char16_t *units, std::size_t n) {
  SecretUnits &text = *edit->secret;
  const std::size_t limit = std::min(edit->limit, text.capacity - 1);
  // EM_LIMITTEXT can set a limit below the present size, where a plain subtraction would wrap.
  n = std::min(n, limit > text.size ? limit - text.size : 0);
  if (n == 0) return;
  // The tail moves right over itself, so it is copied from its end.
  std::copy_backward(text.data + edit->caret, text.data + text.size, text.data + text.size + n);
  std::copy(units, units + n, text.data + edit->caret);
  text.size += n;
  edit->caret += n;
  invalidate(edit);
}

void erase_units(Hwnd edit, std::size_t at, std::size_t n) {
  SecretUnits &text = *edit->secret;
  if (at >= text.size) return;
  n = std::min(n, text.size - at);
  std::copy(text.data + at + n, text.data + text.size, text.data + at);
  // The closed gap leaves old units behind the new end, and they are wiped. Erasing 2 at 3 from 10
  // units moves 5 to 9 down to 3 to 7 and wipes 8 and 9.
  sodium_memzero(text.data + text.size - n, n * sizeof(char16_t));
  text.size -= n;
  if (edit->caret > at) edit->caret = std::max(at, edit->caret - n);
  invalidate(edit);
}

bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One character back or forward, never splitting a surrogate pair.
std::size_t step(const SecretUnits &text, std::size_t at, bool forward) {
  if (forward) {
    if (at >= text.size) return at;
    ++at;
    // U+1F600 is stored as D83D DE00: from 0 the first increment lands on the low half, so the
    // step ends at 2. Going back from 2 ends at 0 in the same way.
    if (at < text.size && is_low_surrogate(text.data[at])) ++at;
    return at;
  }
  if (at == 0) return 0;
  --at;
  if (at > 0 && is_low_surrogate(text.data[at])) --at;
  return at;
}

void paste(Hwnd edit) {
  std::string text;
  // A failed read has already wiped and emptied `text`, so leaving here needs no cleaning up.
  if (read_clipboard_text(edit, &text, 0x40000) != ClipboardError::kNone) return;
  // A single-line edit takes the pasted text up to its first line break.
  std::string_view line(text);
  // A view into `text`, so cutting the line makes no further copy that would need wiping.
  line = line.substr(0, line.find_first_of("\r\n"));
  std::u16string units = utf16_of(line);
  insert_units(edit, units.data(), units.size());
  sodium_memzero(units.data(), units.size() * sizeof(char16_t));
  sodium_memzero(text.data(), text.size());
}

// Draws one bullet per character, so only the length shows. The parent may change the colours
// through WM_CTLCOLOREDIT; otherwise the defaults of EditColors stand.
void paint_edit(Hwnd edit, Dc *dc) {
  EditColors colors;
  if (edit->parent) send_message(edit->parent, WM_CTLCOLOREDIT, 0, reinterpret_cast<LParam>(&colors));
  Rect r = client_rect(edit);
  dc->fill_rect(r, colors.background);
  const SecretUnits &text = *edit->secret;
  std::size_t shown = 0;
  // A surrogate pair counts once, by its high half.
  for (std::size_t i = 0; i < text.size; ++i)
    if (!is_low_surrogate(text.data[i])) ++shown;
  std::string bullets;
  for (std::size_t i = 0; i < shown; ++i) bullets += "\u25CF";
  Rect area{r.left + edit->margin_left, r.top, r.right - edit->margin_right, r.bottom};
  // Scrolled to the end, as a password edit that autoscrolls shows it.
  std::string_view visible(bullets);
  // Each bullet is three bytes of UTF-8, so removing three drops one whole bullet from the front.
  // The two pixels held back are for the bar: one of gap and one of width.
  while (!visible.empty() && dc->text_extent(visible, edit->font).cx > area.width() - 2)
    visible.remove_prefix(3);
  dc->draw_text(visible, area, edit->font, colors.text, DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (focus() == edit) {
    const int x = area.left + dc->text_extent(visible, edit->font).cx + 1;
    dc->fill_rect({x, r.top + r.height() / 4, x + 1, r.bottom - r.height() / 4}, colors.text);
  }
}

// Keys that move the caret fall out to the invalidate at the end; erasing repaints by itself.
// Typed characters come through WM_CHAR instead.
LResult edit_key(Hwnd edit, unsigned vk) {
  SecretUnits &text = *edit->secret;
  const bool control = key_down(VK_CONTROL);
  switch (vk) {
    case VK_BACK:
      if (edit->caret > 0) {
        std::size_t from = step(text, edit->caret, false);
        erase_units(edit, from, edit->caret - from);
      }
      return 0;
    case VK_DELETE:
      // At the end of the text step stays put, the count is 0 and erase_units returns at once.
      erase_units(edit, edit->caret, step(text, edit->caret, true) - edit->caret);
      return 0;
    case VK_LEFT:
      edit->caret = step(text, edit->caret, false);
      break;
    case VK_RIGHT:
      edit->caret = step(text, edit->caret, true);
      break;
    case VK_HOME:
      edit->caret = 0;
      break;
    case VK_END:
      edit->caret = text.size;
      break;
    case 'V':
      if (control) send_message(edit, WM_PASTE);
      return 0;
    case 'C':
      if (control) send_message(edit, WM_COPY);
      return 0;
    case 'X':
      if (control) send_message(edit, WM_CUT);
      return 0;
    default:
      return 0;
  }
  invalidate(edit);
  return 0;
}

}  // namespace

// Needs `edit->secret` to be set before any message arrives, since it is dereferenced for each
// one.
LResult edit_proc(Hwnd edit, unsigned message, WParam w, LParam l) {
  SecretUnits &text = *edit->secret;
  switch (message) {
    case WM_PAINT:
      paint_edit(edit, reinterpret_cast<Dc *>(w));
      return 0;
    case WM_CHAR: {
      const auto unit = static_cast<char16_t>(w);
      // Control characters are dropped: Backspace, for one, also arrives as WM_CHAR but is handled
      // in edit_key.
      if (unit >= 0x20 && unit != 0x7F) insert_units(edit, &unit, 1);
      return 0;
    }
    case WM_KEYDOWN:
      return edit_key(edit, static_cast<unsigned>(w));
    case WM_PASTE:
      paste(edit);
      return 0;
    case WM_COPY:
    case WM_CUT:
      // A secret edit never gives its text away.
      return 0;
    case WM_GETTEXTLENGTH:
      return static_cast<LResult>(text.size);
    case WM_GETTEXT: {
      auto *out = reinterpret_cast<char16_t *>(l);
      if (!out || w == 0) return 0;
      // `w` counts the terminator: with w of 8 and 10 units stored, 7 are copied, a 0 follows and
      // 7 is returned. The caller then holds a plain copy and has to wipe it.
      const std::size_t n = std::min(text.size, static_cast<std::size_t>(w) - 1);
      std::copy(text.data, text.data + n, out);
      out[n] = 0;
      return static_cast<LResult>(n);
    }
    case WM_SETTEXT: {
      text.clear();
      edit->caret = 0;
      // Takes UTF-8, whereas WM_GETTEXT gives UTF-16. A null pointer just clears the text, and
      // what passes the limit is cut.
      std::u16string units = utf16_of(l ? reinterpret_cast<const char *>(l) : "");
      insert_units(edit, units.data(), units.size());
      sodium_memzero(units.data(), units.size() * sizeof(char16_t));
      // insert_units does not repaint when nothing is inserted, so clearing to empty needs this.
      invalidate(edit);
      return 1;
    }
    case EM_LIMITTEXT:
      // Zero means as much as the buffer holds, less one unit. Longer text already present is not
      // cut.
      edit->limit = w ? std::min<std::size_t>(w, text.capacity - 1) : text.capacity - 1;
      return 0;
    case EM_SETMARGINS:
      // `w` says which margins to change; `l` carries the left one in its low word and the right
      // one in its high word.
      if (w & EC_LEFTMARGIN) edit->margin_left = loword(static_cast<std::uintptr_t>(l));
      if (w & EC_RIGHTMARGIN) edit->margin_right = hiword(static_cast<std::uintptr_t>(l));
      invalidate(edit);
      return 0;
    case WM_LBUTTONDOWN:
      set_focus(edit);
      return 0;
    case WM_SETFOCUS:
      edit->caret = text.size;
      // Paired with the call in WM_KILLFOCUS, so the grab is asked for only while the edit has the
      // focus.
      grab_keyboard_for(edit, true);
      invalidate(edit);
      return 0;
    case WM_KILLFOCUS:
      grab_keyboard_for(edit, false);
      invalidate(edit);
      return 0;
    default:
      return def_window_proc(edit, message, w, l);
  }
}

}  // namespace platform::gui
