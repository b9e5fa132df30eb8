#pragma once
// The secure approval window: the only place where an administrator sees
// what a staged change will do and where a new secret enters the system.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "admin/dialog/layout.h"
#include "admin/dialog/palette.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/gui.h"
#include "protocol/records.h"

namespace dialog {

using platform::gui::Hwnd;

inline constexpr char kWindowClass[] = "VarkoBrokerApprovalV2";
enum ControlId { kConfirm = 1, kCancel = 2, kSecretEdit = 3, kKeyButton = 4, kDetailsButton = 5 };

// Shows the window for 1 to 500 reviews and runs its modal loop. On
// confirmation: no secrets when the first review needs none, else the
// entered password (or passphrase) and the key read from the clipboard.
common::Result<std::optional<protocol::Secrets>> show_approval_window(std::vector<protocol::Review> reviews,
                                                                      bool dark);

// 1 to 500 reviews, and a batch never asks for a secret.
bool review_list_acceptable(const std::vector<protocol::Review> &reviews);

struct ApprovalWindow {
  std::vector<protocol::Review> reviews;
  std::array<platform::gui::Font, kFontCount> fonts{};
  std::vector<TextRun> runs;
  std::vector<Rect> cards;
  common::SecretString key_text;
  std::string message;
  std::string owner_account;
  Hwnd main = nullptr, content = nullptr, secret_edit = nullptr, key_button = nullptr,
       details_button = nullptr, confirm_button = nullptr, cancel_button = nullptr;
  Rect secret_frame, key_button_rect, details_button_rect;
  bool dragging = false;
  int drag_start_y = 0, drag_start_offset = 0;
  ThemePalette colors{};
  bool dark = false;
  int dpi = 96;
  int scroll_offset = 0, content_height = 0, wheel_remainder = 0;
  bool details_expanded = false, confirmed = false, finished = false;

  ~ApprovalWindow();
  bool needs_secret() const { return reviews.front().needsSecret; }
  bool private_key_auth() const;
  int s(int v) const { return scale(v, dpi); }
  ScrollState scroll_state() const;

  void create_fonts();
  void layout();
  void scroll_to(int offset);
  void position_controls();
  void scroll_focus_into_view();
  void on_command(int id);
  void submit();
  void refuse(const std::string &text);
};

platform::gui::LResult window_proc(Hwnd window, unsigned message, platform::gui::WParam w,
                                   platform::gui::LParam l);
platform::gui::LResult button_subclass_proc(Hwnd window, unsigned message, platform::gui::WParam w,
                                            platform::gui::LParam l);
Hwnd create_control(Hwnd parent, const char *class_name, const char *text, std::uint32_t style, int id);

}  // namespace dialog
