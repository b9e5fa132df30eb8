/*
 * Brings a typed or pasted secret into a SecretString as UTF-8 and guards the edit control that
 * holds it. Both readers refuse badly encoded text instead of repairing it, and wipe the
 * intermediate buffers they fill on success and failure alike.
 */
#include "admin/secret_entry.h"

#include <string>
#include <vector>

#include "admin/subclass.h"
#include "common/unicode_text.h"

namespace admin {

namespace gui = platform::gui;

namespace {

// Strict: an unpaired surrogate fails.
bool utf8_of(const char16_t *units, std::size_t n, common::SecretString &out) {
  const std::u16string_view text(units, n);
  for (std::size_t i = 0; i < n;) {
    // Moves i past the one or two units it read, which is why the loop has no step of its own.
    const auto cp = common::text::next_utf16_code_point(text, i);
    if (!cp) return false;
    char bytes[4];
    out.append(std::string_view(bytes, common::text::encode_utf8(*cp, bytes)));
    common::wipe_memory(bytes, sizeof bytes);
  }
  return true;
}

}  // namespace

common::Result<common::SecretString> read_edit_text(gui::Hwnd edit, std::size_t max_units) {
  const int length = gui::window_text_length(edit);
  const std::size_t n = length < 0 ? 0 : static_cast<std::size_t>(length);
  if (n > max_units) return common::fail("输入内容过长");
  // One unit more than the text, for the terminating NUL: 5 units need a buffer of 6. The
  // allocator wipes it when it is freed.
  std::vector<char16_t, common::WipingAllocator<char16_t>> units(n + 1, 0);
  const int got = gui::window_text_utf16(edit, units.data(), static_cast<int>(n + 1));
  common::SecretString text;
  if (!utf8_of(units.data(), got < 0 ? 0 : static_cast<std::size_t>(got), text)) {
    text.wipe();
    return common::fail("输入编码无效");
  }
  return text;
}

common::Result<common::SecretString> read_clipboard_private_key(gui::Hwnd owner) {
  std::string data;
  // The size a clipboard block of UTF-16 text may have, in bytes.
  const auto error = gui::read_clipboard_text(owner, &data, 0x200002);
  const char *refusal = nullptr;
  switch (error) {
    case gui::ClipboardError::kNone:
      break;
    case gui::ClipboardError::kOpen:
      refusal = "无法读取剪贴板";
      break;
    case gui::ClipboardError::kNoText:
      refusal = "剪贴板不包含文本私钥";
      break;
    case gui::ClipboardError::kTooLarge:
      refusal = "剪贴板私钥过大";
      break;
    case gui::ClipboardError::kRead:
      refusal = "无法读取剪贴板文本";
      break;
  }
  common::SecretString text;
  if (!refusal) {
    std::string_view view(data);
    // "abc\0xyz" becomes "abc"; without a NUL, find gives npos and the whole text stays.
    view = view.substr(0, view.find('\0'));
    // Checked in place: the key text is copied only into wiped storage.
    bool valid = true;
    for (std::size_t i = 0; valid && i < view.size();)
      valid = common::text::next_code_point(view, i).has_value();
    if (valid)
      text.assign(view);
    else
      refusal = "私钥文本编码无效";
  }
  // Must stay ahead of both returns: data is an ordinary string that would leave the key in freed
  // memory.
  common::wipe_memory(data.data(), data.size());
  if (refusal) return common::fail(refusal);
  return text;
}

gui::LResult secret_edit_subclass_proc(gui::Hwnd edit, unsigned message, gui::WParam w, gui::LParam l) {
  switch (message) {
    case gui::WM_GETTEXT:
    case gui::WM_GETTEXTLENGTH:
      // Another thread is told the text is empty, while calls from the edit's own thread go on to
      // the previous procedure.
      if (gui::in_send_message_from_other_thread()) return 0;
      break;
    case gui::WM_CUT:
    case gui::WM_COPY:
    case gui::WM_GETOBJECT:
      return 0;
    default:
      break;
  }
  return call_previous_proc(edit, message, w, l);
}

}  // namespace admin
