// The approval window's life: checks, creation, placement, the modal loop
// and the result; its state's layout, scrolling and commands.

#include "admin/dialog/approval_window.h"

#include <algorithm>

#include "admin/dialog/texts.h"
#include "admin/secret_entry.h"
#include "admin/subclass.h"
#include "keys/private_key.h"
#include "platform/errors.h"

namespace dialog {

namespace gui = platform::gui;

namespace {

constexpr std::size_t kMaxReviews = 500;
// Caps what the edit control accepts and what is read back from it. The byte limits below are
// checked separately in `submit`, as a character outside ASCII can take several bytes: 6,000
// characters of three bytes make 18,000, over the 16,384 allowed.
constexpr std::size_t kMaxSecretUnits = 0x4000;
constexpr std::size_t kMaxPassphraseBytes = 0x4000;
constexpr std::size_t kMaxKeyBytes = 0x100000;

// Lets `lay_out` measure text in the window's own fonts. The fonts are looked up at each call and
// the index is not checked, so `create_fonts` must have run before the first layout.
class FontMeasurer : public TextMeasurer {
 public:
  explicit FontMeasurer(const ApprovalWindow &window) : window_(window) {}
  int width(std::string_view text, int font_index) override {
    return gui::text_extent(text, window_.fonts[static_cast<std::size_t>(font_index)]).cx;
  }

 private:
  const ApprovalWindow &window_;
};

// The null test matters: with no secret field and no focused window, both handles would be null
// and compare equal.
bool is_focus_on(Hwnd control) { return control && gui::focus() == control; }

// Puts the window where its sizing rule asks: as wide as it may be, as
// tall as its content plus the footer, centred in the work area.
void place(ApprovalWindow &w) {
  // The height depends on the content, whose height is known only after a layout at the final
  // width, hence a provisional size first. With `s(n)` equal to n, a 1920 by 1040 area and content
  // 500 high give width 640, height min(1008, 588) = 588, left 640 and top 226.
  gui::Rect area = gui::work_area_near(gui::cursor_pos());
  const int width = std::min(area.width() - w.s(24), w.s(640));
  gui::set_window_pos(w.main, 0, 0, width, w.s(600), false, true);
  w.layout();
  const int height = std::min(area.height() - w.s(32), w.content_height + w.s(88));
  gui::set_window_pos(w.main, area.left + (area.width() - width) / 2, area.top + (area.height() - height) / 2,
                      width, height, true, true);
  // The client height has changed since the first pass, so the footer buttons and the scroll
  // offset have to be worked out again.
  w.layout();
}

void initial_focus(ApprovalWindow &w) {
  if (w.secret_edit) {
    // The window is still unscrolled here, so the frame's content coordinates compare directly
    // with the visible height. Focus set before the loop starts does not scroll, so a field that
    // is cut off is passed over for the details button.
    const bool frame_hidden = w.secret_frame.bottom > gui::client_rect(w.content).height();
    gui::set_focus(frame_hidden ? w.details_button : w.secret_edit);
  } else {
    // With nothing to type, focus starts on Cancel, so a stray key press does not land on Confirm.
    gui::set_focus(w.cancel_button);
  }
}

// Runs until `submit`, Cancel or Escape sets `finished`. It also ends when `get_message` returns
// zero or less; `confirmed` is then still false, so `result_of` reports a cancellation.
void run_loop(ApprovalWindow &w) {
  gui::Msg msg;
  while (!w.finished) {
    if (gui::get_message(&msg) <= 0) break;
    if (msg.message == gui::WM_KEYDOWN) {
      const bool on_edit = is_focus_on(w.secret_edit);
      if (msg.w == gui::VK_ESCAPE) {
        w.finished = true;
        continue;
      }
      // Return submits only from the secret field. On a button it goes on to the ordinary dialog
      // handling, so Return on Cancel is not taken as a confirmation.
      if (msg.w == gui::VK_RETURN && on_edit) {
        w.submit();
        continue;
      }
      // 0xFFFF marks a key that does not scroll. While the secret field has focus these keys are
      // left to it, since Home and End move its caret.
      const unsigned paging = msg.w == gui::VK_PRIOR  ? gui::SB_PAGEUP
                              : msg.w == gui::VK_NEXT ? gui::SB_PAGEDOWN
                              : msg.w == gui::VK_END  ? gui::SB_BOTTOM
                              : msg.w == gui::VK_HOME ? gui::SB_TOP
                                                      : 0xFFFF;
      if (paging != 0xFFFF && !on_edit) {
        gui::send_message(w.content, gui::WM_VSCROLL, paging);
        continue;
      }
    }
    // Handling a message may move the focus, for example with Tab, to a control scrolled out of
    // sight; comparing before and after catches this for all such messages.
    Hwnd before = gui::focus();
    if (!gui::is_dialog_message(w.main, msg)) gui::dispatch_message(msg);
    if (gui::focus() != before) w.scroll_focus_into_view();
  }
}

// Cancelling gives an error, confirming without a secret gives an empty optional, and otherwise
// the secrets are returned. The field is read again here, so this must run before it is cleared or
// destroyed. The key is moved out of the window state and stays empty for password logins.
common::Result<std::optional<protocol::Secrets>> result_of(ApprovalWindow &w) {
  if (!w.confirmed) return common::fail("用户已取消安全确认");
  if (!w.needs_secret()) return std::optional<protocol::Secrets>();
  auto password = admin::read_edit_text(w.secret_edit, kMaxSecretUnits);
  if (!password) return std::move(password).take_error();
  common::SecretString key = std::move(w.key_text);
  return std::optional<protocol::Secrets>(protocol::Secrets(std::move(*password), std::move(key)));
}

// Creation carries on past a missing control, and the final expression decides whether everything
// this kind of review needs exists, including the content pane made by the caller. Positions come
// later, from `layout`.
bool create_controls(ApprovalWindow &w) {
  w.details_button =
      create_control(w.content, "BUTTON", "展开确认详情  +", gui::BS_OWNERDRAW, kDetailsButton);
  w.cancel_button = create_control(w.main, "BUTTON", "取消", gui::BS_OWNERDRAW, kCancel);
  w.confirm_button =
      create_control(w.main, "BUTTON", confirm_label(w.reviews).c_str(), gui::BS_OWNERDRAW, kConfirm);
  for (Hwnd button : {w.details_button, w.cancel_button, w.confirm_button}) {
    if (!button) continue;
    admin::subclass_control(button, button_subclass_proc);
  }
  if (w.needs_secret()) {
    if (w.private_key_auth()) {
      w.key_button = create_control(w.content, "BUTTON", "从剪贴板读取私钥", gui::BS_OWNERDRAW, kKeyButton);
      if (w.key_button) admin::subclass_control(w.key_button, button_subclass_proc);
    }
    w.secret_edit =
        create_control(w.content, "EDIT", "", gui::ES_PASSWORD | gui::ES_AUTOHSCROLL, kSecretEdit);
    if (w.secret_edit) {
      gui::send_message(w.secret_edit, gui::EM_LIMITTEXT, kMaxSecretUnits);
      const auto margin = static_cast<std::uint32_t>(w.s(10));
      // The low 16 bits carry the left margin and the high 16 bits the right one: a margin of 10
      // is sent as 0x000A000A.
      gui::send_message(w.secret_edit, gui::EM_SETMARGINS, gui::EC_LEFTMARGIN | gui::EC_RIGHTMARGIN,
                        static_cast<gui::LParam>(margin | (margin << 16)));
      admin::subclass_control(w.secret_edit, admin::secret_edit_subclass_proc);
    }
  }
  return w.content && w.cancel_button && w.confirm_button && w.details_button &&
         (!w.needs_secret() || (w.secret_edit && (!w.private_key_auth() || w.key_button)));
}

}  // namespace

// The window has a single secret field, so a review that needs a secret must come alone; a batch
// containing one is refused. Refusing an empty list also keeps the later calls of
// `reviews.front()` valid.
bool review_list_acceptable(const std::vector<protocol::Review> &reviews) {
  if (reviews.empty() || reviews.size() > kMaxReviews) return false;
  return reviews.size() == 1 ||
         std::none_of(reviews.begin(), reviews.end(), [](const auto &r) { return r.needsSecret; });
}

Hwnd create_control(Hwnd parent, const char *class_name, const char *text, std::uint32_t style, int id) {
  return gui::create_window(0, class_name, text, style | gui::WS_CHILD | gui::WS_VISIBLE | gui::WS_TABSTOP, 0,
                            0, 1, 1, parent, id);
}

common::Result<std::optional<protocol::Secrets>> show_approval_window(std::vector<protocol::Review> reviews,
                                                                      bool dark) {
  if (!review_list_acceptable(reviews)) return common::fail("确认内容无效");
  if (!gui::open_display()) return common::fail("无法创建安全确认窗口");
  gui::register_class({kWindowClass, window_proc});
  Hwnd main = gui::create_window(0, kWindowClass, "Varko — SSH 凭据安全确认",
                                 gui::WS_CAPTION | gui::WS_SYSMENU | gui::WS_CLIPCHILDREN, gui::CW_USEDEFAULT,
                                 gui::CW_USEDEFAULT, 640, 700, nullptr, 0);
  if (!main) return common::fail("无法创建安全确认窗口");
  // On this platform nothing keeps a window out of a capture: the layer
  // marks it and reports the exclusion unsupported, and the window relies on
  // what the display does allow (synthetic input ignored, the keyboard
  // grabbed while the secret is typed). A window that cannot even be marked
  // is never shown.
  if (!gui::set_display_affinity_exclude(main) &&
      platform::get_last_error() != platform::ERROR_NOT_SUPPORTED) {
    gui::destroy_window(main);
    return common::fail("无法启用安全窗口捕获保护");
  }
  auto w = std::make_unique<ApprovalWindow>();
  w->reviews = std::move(reviews);
  w->main = main;
  w->content =
      gui::create_window(gui::WS_EX_CONTROLPARENT, kWindowClass, "",
                         gui::WS_CHILD | gui::WS_VISIBLE | gui::WS_CLIPCHILDREN, 0, 0, 1, 1, main, 0);
  w->dark = dark;
  w->colors = palette(dark);
  w->owner_account = owner_account(w->reviews.front());
  // A display reporting less than 96 dpi, or zero, is treated as 96, so sizes never shrink below
  // their base scale.
  w->dpi = std::max(gui::dpi_for_window(main), 96);
  if (!create_controls(*w)) {
    gui::destroy_window(main);
    return common::fail("无法创建安全窗口控件");
  }
  // Fonts must exist before `place`, whose layout measures text with them.
  w->create_fonts();
  // Both windows get the state pointer only once controls and fonts are in place, so messages
  // during creation cannot reach half-built state through it.
  gui::set_user_data(main, reinterpret_cast<std::intptr_t>(w.get()));
  gui::set_user_data(w->content, reinterpret_cast<std::intptr_t>(w.get()));
  gui::set_dark_frame(main, dark);
  place(*w);
  gui::show_window(main);
  gui::update_window(main);
  initial_focus(*w);
  run_loop(*w);
  // The order matters: read the secret, clear the field, detach the state from both windows, then
  // destroy them. Messages sent during destruction then find no pointer, and `w` itself lives
  // until the return.
  auto result = result_of(*w);
  if (w->secret_edit) gui::set_window_text(w->secret_edit, "");
  gui::set_user_data(main, 0);
  gui::set_user_data(w->content, 0);
  gui::destroy_window(main);
  return result;
}

// After a cancel the key was never moved into a result, so it is wiped here.
ApprovalWindow::~ApprovalWindow() {
  for (auto &font : fonts) gui::delete_font(font);
  key_text.wipe();
}

// Looking at the first review is enough, because a secret is only ever requested for a list of
// one.
bool ApprovalWindow::private_key_auth() const { return uses_private_key(reviews.front()); }

ScrollState ApprovalWindow::scroll_state() const {
  gui::Rect client = gui::client_rect(content);
  return {client.width(), client.height(), content_height, scroll_offset, dpi};
}

// Indexes 0 to 3 are Latin and those from 4 on repeat the same sizes and weights in the CJK face:
// index 4 gives 4 % 4 = 0, so size 14 and weight 400. The old fonts are deleted once the new set
// exists, and the controls must then be given the new handle.
void ApprovalWindow::create_fonts() {
  static constexpr int kSizes[4] = {14, 22, 12, 15};
  static constexpr int kWeights[4] = {400, 600, 400, 600};
  std::array<gui::Font, kFontCount> created{};
  for (int i = 0; i < kFontCount; ++i)
    created[static_cast<std::size_t>(i)] = gui::create_font(
        s(kSizes[i % 4]), kWeights[i % 4], i < 4 ? gui::FontFace::kLatin : gui::FontFace::kCjk);
  for (auto &font : fonts) gui::delete_font(font);
  fonts = created;
  for (Hwnd control : {secret_edit, key_button, details_button, confirm_button, cancel_button})
    if (control) gui::send_message(control, gui::WM_SETFONT, reinterpret_cast<gui::WParam>(fonts[0]), 1);
}

// The content pane is resized first because its client width is an input to `lay_out`. Call this
// after anything that changes the text, the message, the details state or the window size.
void ApprovalWindow::layout() {
  gui::Rect client = gui::client_rect(main);
  Frame frame = frame_for(client.width(), client.height(), dpi);
  gui::move_window(content, 0, 0, frame.content.width(), frame.content.height(), false);
  FontMeasurer measurer(*this);
  LayoutInput input{&reviews,         owner_account,     dpi,    gui::client_rect(content).width(),
                    details_expanded, !key_text.empty(), message};
  Layout result = lay_out(input, measurer);
  runs = std::move(result.runs);
  cards = std::move(result.cards);
  details_button_rect = result.details_button;
  key_button_rect = result.key_button;
  secret_frame = result.secret_frame;
  content_height = result.content_height;
  // Collapsing the details can leave the old offset past the end. The clamp reads `content_height`
  // through `scroll_state`, so that must be stored first.
  scroll_offset = clamp_offset(scroll_state(), scroll_offset);
  position_controls();
  gui::move_window(confirm_button, frame.confirm.left, frame.confirm.top, frame.confirm.width(),
                   frame.confirm.height(), true);
  gui::move_window(cancel_button, frame.cancel.left, frame.cancel.top, frame.cancel.width(),
                   frame.cancel.height(), true);
  gui::invalidate(main);
  gui::invalidate(content);
}

void ApprovalWindow::scroll_to(int offset) {
  scroll_offset = clamp_offset(scroll_state(), offset);
  position_controls();
}

// Stored rectangles are in unscrolled content coordinates, and the offset is subtracted only when
// a control is moved. With `s(9)` equal to 9, a frame top of 400 and an offset of 150 put the
// field at 400 + 9 - 150 = 259. The inset leaves the frame visible around the field.
void ApprovalWindow::position_controls() {
  const auto shifted = [this](Hwnd control, const gui::Rect &r) {
    if (control) gui::move_window(control, r.left, r.top - scroll_offset, r.width(), r.height(), true);
  };
  shifted(secret_edit, {secret_frame.left + s(12), secret_frame.top + s(9), secret_frame.right - s(12),
                        secret_frame.bottom - s(9)});
  shifted(key_button, key_button_rect);
  shifted(details_button, details_button_rect);
  gui::invalidate(content);
}

void ApprovalWindow::scroll_focus_into_view() {
  Hwnd focused = gui::focus();
  // The extra handle tests stop an absent control from matching when nothing has focus. For the
  // secret the whole frame is brought into view, not just the field; the footer buttons lie
  // outside the scrolled pane and need no scrolling.
  const gui::Rect *area = focused == secret_edit && secret_edit  ? &secret_frame
                          : focused == key_button && key_button  ? &key_button_rect
                          : focused == details_button && focused ? &details_button_rect
                                                                 : nullptr;
  if (!area) return;
  scroll_to(offset_showing(scroll_state(), *area));
}

// Confirm and Cancel return at once, while the key and details buttons change what is shown and go
// on to the layout below.
void ApprovalWindow::on_command(int id) {
  switch (id) {
    case kConfirm:
      submit();
      return;
    case kCancel:
      finished = true;
      return;
    case kKeyButton: {
      auto key = admin::read_clipboard_private_key(main);
      if (!key) {
        // A failed clipboard read replaces only the message; a key read earlier is kept, and the
        // button label below still reflects it.
        message = key.error();
      } else {
        key_text.wipe();
        key_text = std::move(*key);
        message.clear();
      }
      gui::set_window_text(key_button, key_text.empty() ? "从剪贴板读取私钥" : "重新读取私钥");
      break;
    }
    case kDetailsButton:
      details_expanded = !details_expanded;
      gui::set_window_text(details_button, details_expanded ? "收起确认详情  \u2212" : "展开确认详情  +");
      break;
    default:
      return;
  }
  layout();
  scroll_focus_into_view();
}

// Keeps the window open for another try. The message takes part in the layout, so that is redone,
// and focus goes to what is missing: the key button without a key, otherwise the secret field.
void ApprovalWindow::refuse(const std::string &text) {
  message = text;
  layout();
  scroll_to(scroll_offset);
  gui::set_focus(private_key_auth() && key_text.empty() ? key_button : secret_edit);
}

// Both Return in the field and the Confirm button end here. `confirmed` is set only once every
// check has passed, and always together with `finished`, so a refusal leaves the loop running.
void ApprovalWindow::submit() {
  if (!needs_secret()) {
    confirmed = finished = true;
    return;
  }
  auto entered = admin::read_edit_text(secret_edit, kMaxSecretUnits);
  if (!entered) return refuse(entered.error());
  if (private_key_auth()) {
    if (key_text.empty()) return refuse("请先从剪贴板读取私钥。");
    if (entered->size() > kMaxPassphraseBytes || key_text.size() > kMaxKeyBytes)
      return refuse("凭据超过大小限制");
    // Decoding with the entered passphrase finds a wrong one while the user can still correct it.
    // An empty passphrase is let through to this test, since a key may be unencrypted, whereas an
    // empty password is refused below.
    if (!keys::decode_private_key(key_text.view(), entered->view()))
      return refuse("私钥格式无效或口令不正确，请检查后重试。");
  } else {
    if (entered->empty()) return refuse("请输入密码。");
    // The service refuses a longer secret only after the ticket is spent.
    if (entered->size() > kMaxPassphraseBytes) return refuse("凭据超过大小限制");
  }
  confirmed = finished = true;
}

}  // namespace dialog
