/*
 * Turns a list of reviews into positioned text, card and control rectangles, and does the window's
 * scroll arithmetic. lay_out works down the page with a running y: a block is given its top and
 * returns the y below it, so call order is screen order. Text passes through add_text_block, which
 * picks a font, wraps with the measurer and appends to the Layout shared through Builder. The
 * scroll functions keep no state: they compute from a ScrollState and leave storing the new offset
 * to the caller.
 */
#include "admin/dialog/layout.h"

#include <algorithm>
#include <cstdio>

#include "admin/dialog/texts.h"
#include "common/unicode_text.h"

namespace dialog {

namespace {

// Logical pixels, indexed by TextStyle, so a new style needs an entry here; the style + 4 in
// font_index_for also relies on there being four styles.
constexpr int kLineHeights[4] = {22, 32, 19, 22};

// One UTF-8 character at `i` (a lone bad byte counts as one).
std::string_view next_char(std::string_view text, std::size_t &i) {
  // Stepping over a bad byte by hand makes `i` grow on each call, which the loop in add_text_block
  // needs in order to end.
  const std::size_t start = i;
  if (!common::text::next_code_point(text, i)) i = start + 1;
  return text.substr(start, i - start);
}

// Holds references to the input and the measurer, so it must not outlive the lay_out call that
// creates it.
struct Builder {
  const LayoutInput &in;
  TextMeasurer &measurer;
  Layout out;

  int s(int v) const { return scale(v, in.dpi); }
  int text(std::string_view t, int x, int y, int width, TextStyle style, TextTone tone) {
    return add_text_block(out.runs, measurer, in.dpi, t, x, y, width, style, tone);
  }
  // A label and its value; returns the y of the next row.
  int row(std::string_view label, std::string_view value, int y, int value_width, TextTone tone) {
    // The label's own bottom is dropped: the value alone sets the row height, so a label has to
    // fit on one line.
    text(label, s(40), y, s(84), kCaption, TextTone::Muted);
    return text(value, s(40) + s(92), y, value_width, kBody, tone) + s(8);
  }
};

std::string summary(const std::vector<protocol::Review> &reviews) {
  std::string label = confirm_label(reviews);
  if (reviews.size() == 1) return label;
  return label + " · " + std::to_string(reviews.size()) + " 个会话";
}

// `index` counts from zero: the second review of a batch is headed "02 · " and its label.
std::string card_heading(const std::vector<protocol::Review> &reviews, std::size_t index) {
  if (reviews.size() == 1) return "连接目标";
  char number[24];
  std::snprintf(number, sizeof number, "%02zu", index + 1);
  return std::string(number) + " · " + review_label(reviews[index]);
}

// A configure change's own target wins over the review's. Null makes card show only the session
// ID. The pointer is into `review`.
const protocol::Target *shown_target(const protocol::Review &review) {
  if (const auto *configure = std::get_if<protocol::ConfigureChange>(&review.change.value))
    return &configure->target;
  return review.target ? &*review.target : nullptr;
}

// Whatever is neither configure nor delete is taken to be a trust change; std::get would throw for
// a further alternative.
std::string change_id(const protocol::Review &review) {
  if (const auto *configure = std::get_if<protocol::ConfigureChange>(&review.change.value))
    return configure->target.id;
  if (const auto *deleting = std::get_if<protocol::DeleteChange>(&review.change.value)) return deleting->id;
  return std::get<protocol::TrustChange>(review.change.value).id;
}

int fingerprints(Builder &b, const protocol::Review &review, int y, int inner) {
  const int value_width = inner - b.s(92);
  y = b.text("主机指纹", b.s(40), y + b.s(8), inner, kHeading, TextTone::Primary) + b.s(10);
  // Both values appear only when both are known and differ. Otherwise one row is enough, and it
  // isn't blank because card calls this with at least one of them present.
  if (!review.oldFingerprint.empty() && !review.fingerprint.empty() &&
      review.oldFingerprint != review.fingerprint) {
    const char *warning =
        is_trust(review)
            ? "请通过服务器控制台或管理员核实新指纹。一致时点击『信任此主机』，无法核实或不一致时请取消。"
            : "指纹已变化，请核对服务器身份后再确认。";
    y = b.text(warning, b.s(40), y, inner, kBody, TextTone::Warning) + b.s(8);
    y = b.row("原指纹", review.oldFingerprint, y, value_width, TextTone::Muted);
    y = b.row("新指纹", review.fingerprint, y, value_width, TextTone::Warning);
  } else {
    const std::string &shown = review.fingerprint.empty() ? review.oldFingerprint : review.fingerprint;
    y = b.row("指纹", shown, y, value_width, TextTone::Primary);
  }
  return y;
}

// With width 500 at 96 DPI the card spans 24 to 524, its text 40 to 508 and the values 132 to 508,
// which leaves a padding of 16 on both sides.
int card(Builder &b, std::size_t index, int top, int width) {
  const auto &reviews = *b.in.reviews;
  const auto &review = reviews[index];
  const int inner = width - b.s(32), value_width = inner - b.s(92);
  int y = b.text(card_heading(reviews, index), b.s(40), top + b.s(16), inner, kHeading,
                 is_delete(review) ? TextTone::Danger : TextTone::Primary) +
          b.s(14);
  if (const auto *target = shown_target(review)) {
    y = b.row("服务器", visible_text(target->host), y, value_width, TextTone::Primary);
    y = b.row("端口", std::to_string(target->port), y, value_width, TextTone::Primary);
    y = b.row("SSH 用户", visible_text(target->username), y, value_width, TextTone::Primary);
    y = b.row("认证方式", target->privateKey ? "私钥" : "密码", y, value_width, TextTone::Primary);
  } else {
    y = b.text("会话尚未托管，本次仅删除该会话标识。", b.s(40), y, inner, kBody, TextTone::Muted) + b.s(8);
    y = b.row("会话 ID", change_id(review), y, value_width, TextTone::Primary);
  }
  // Each row already ends s(8) below its value.
  if (!review.oldFingerprint.empty() || !review.fingerprint.empty()) y = fingerprints(b, review, y, inner);
  if (b.in.details_expanded) {
    y += b.s(8);
    y = b.row("Windows SID", review.ownerSid, y, value_width, TextTone::Muted);
    y = b.row("会话 ID", change_id(review), y, value_width, TextTone::Muted);
    y = b.row("配置版本", std::to_string(review.revision), y, value_width, TextTone::Muted);
  }
  // Pushed last because the bottom is known only after the rows are placed. One card is added per
  // review, in order, so cards and reviews share an index.
  b.out.cards.push_back({b.s(24), top, width + b.s(24), y + b.s(8)});
  return y + b.s(8);
}

}  // namespace

// One character above the limit moves the whole text to the CJK face, so measuring and drawing
// need just one font per text: "Windows 账号" in kBody gives 4.
int font_index_for(std::string_view text, TextStyle style) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = common::text::next_code_point(text, i);
    if (!c) {
      ++i;
      continue;
    }
    if (*c > 0x2E7F) return style + 4;
  }
  return style;
}

int add_text_block(std::vector<TextRun> &runs, TextMeasurer &measurer, int dpi, std::string_view text, int x,
                   int y, int width, TextStyle style, TextTone tone) {
  const int font = font_index_for(text, style);
  const int h = scale(kLineHeights[style], dpi);
  // Starting with one line means that empty text still takes up a line's height.
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    std::string_view ch = next_char(text, i);
    if (ch == "\n") {
      lines.emplace_back();
      continue;
    }
    if (ch == "\r") continue;
    std::string candidate = lines.back() + std::string(ch);
    // The whole line is measured, and breaks fall between characters, not words. The empty check
    // lets a character wider than the column stand alone instead of leaving a blank line before
    // it.
    if (measurer.width(candidate, font) > std::max(width, 1) && !lines.back().empty())
      lines.emplace_back(ch);
    else
      lines.back() = std::move(candidate);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int top = y + static_cast<int>(i) * h;
    runs.push_back({std::move(lines[i]), {x, top, x + width, top + h}, font, tone});
  }
  return y + static_cast<int>(lines.size()) * h;
}

// `in.reviews` must point to a non-empty list, since front() is read below.
Layout lay_out(const LayoutInput &in, TextMeasurer &measurer) {
  Builder b{in, measurer, {}};
  const auto &reviews = *in.reviews;
  // The floor keeps the columns positive in a narrow window: 180 leaves 148 for card text and 56
  // for values at 96 DPI.
  const int width = std::max(in.content_width - 2 * b.s(24), b.s(180));
  const int x = b.s(24);
  int y = b.text("Varko  /  SSH 凭据", x, b.s(24), width, kCaption, TextTone::Muted);
  y = b.text(summary(reviews), x, y + b.s(5), width, kTitle, TextTone::Primary);
  y = b.text("Windows 账号  " + in.owner_account, x, y + b.s(6), width, kBody, TextTone::Muted);
  const int details_top = y + b.s(12);
  b.out.details_button = {x, details_top, x + b.s(148), details_top + b.s(32)};
  y = details_top + b.s(48);
  for (std::size_t i = 0; i < reviews.size(); ++i) y = card(b, i, y, width) + b.s(16);
  const auto &first = reviews.front();
  // Looking at the first review is enough, as a batch never asks for a secret.
  if (first.needsSecret) {
    const bool key = uses_private_key(first);
    y = b.text(key ? "私钥凭据" : "登录凭据", x, y, width, kHeading, TextTone::Primary) + b.s(12);
    if (key) {
      b.out.key_button = {x, y, width + x, y + b.s(40)};
      y = b.text(in.key_held ? "私钥已读取，内容不会显示" : "尚未读取私钥", x, y + b.s(48), width, kCaption,
                 in.key_held ? TextTone::Accent : TextTone::Muted) +
          b.s(12);
    }
    const int label_bottom =
        b.text(key ? "私钥口令（未加密可留空）" : "密码", x, y, width, kBody, TextTone::Primary);
    b.out.secret_frame = {x, label_bottom + b.s(8), width + x, label_bottom + b.s(8) + b.s(40)};
    y = b.out.secret_frame.top + b.s(50);
  }
  // Skipped when empty, or add_text_block would reserve a blank line.
  if (!in.message.empty()) y = b.text(in.message, x, y, width, kBody, TextTone::Danger) + b.s(10);
  y = b.text(closing_note(reviews), x, y, width, kCaption, TextTone::Muted);
  b.out.content_height = y + b.s(24);
  // `b.out` is a member, so without the move it would be copied.
  return std::move(b.out);
}

Frame frame_for(int main_width, int main_height, int dpi) {
  const auto s = [dpi](int v) { return scale(v, dpi); };
  Frame f;
  // A window lower than the footer gives it all the height: at 60 pixels footer_top is 0 and the
  // content keeps its minimum height of 1.
  const int footer = std::min(main_height, s(88));
  f.content = {0, 0, main_width, std::max(main_height - footer, 1)};
  f.footer_top = main_height - footer;
  const int top = main_height - footer + s(24);
  const int confirm_x = main_width - s(128) - s(24);
  // At width 600 and 96 DPI, cancel spans 308 to 436 and confirm 448 to 576.
  const int cancel_x = main_width - s(24) - 2 * s(128) - s(12);
  f.confirm = {confirm_x, top, confirm_x + s(128), top + s(40)};
  f.cancel = {cancel_x, top, cancel_x + s(128), top + s(40)};
  return f;
}

std::optional<Rect> scroll_thumb_rect(const ScrollState &s) {
  const int h = s.client_height, H = s.content_height;
  // Leaving here also keeps H - h above zero for the division below.
  if (H <= h) return std::nullopt;
  const int track = std::max(h - scale(16, s.dpi), 1);
  // With h 400, H 1000 and 96 DPI the track is 384 and the thumb 153; at the largest offset, 600,
  // it spans 239 to 392, 8 short of the bottom.
  const int t =
      std::min(track, std::max(scale(28, s.dpi), static_cast<int>(static_cast<long long>(h) * track / H)));
  const int top = scale(8, s.dpi) + static_cast<int>(static_cast<long long>(track - t) * s.offset / (H - h));
  const int left = s.client_width - scale(10, s.dpi);
  return Rect{left, top, left + scale(5, s.dpi), top + t};
}

int clamp_offset(const ScrollState &s, int v) {
  // The inner max keeps the upper bound from going below 0 when the content fits, which std::clamp
  // does not allow.
  return std::clamp(v, 0, std::max(s.content_height - s.client_height, 0));
}

int vscroll_offset(const ScrollState &s, unsigned code) {
  int v = s.offset;
  switch (code) {
    case platform::gui::SB_LINEUP:
      v -= scale(32, s.dpi);
      break;
    case platform::gui::SB_LINEDOWN:
      v += scale(32, s.dpi);
      break;
    case platform::gui::SB_PAGEUP:
      v -= s.client_height;
      break;
    case platform::gui::SB_PAGEDOWN:
      v += s.client_height;
      break;
    case platform::gui::SB_TOP:
      v = 0;
      break;
    case platform::gui::SB_BOTTOM:
      // Deliberately too far; the clamp below brings it back to the last valid offset.
      v = s.content_height;
      break;
    default:
      break;
  }
  return clamp_offset(s, v);
}

int wheel_offset(const ScrollState &s, int delta, int &remainder) {
  // Three deltas of 50 add up to 150: one notch, with 30 kept. Division truncates toward zero, so
  // -150 gives -1 and keeps -30. A positive delta scrolls up, hence the subtraction.
  const int u = delta + remainder;
  const int notches = u / 120;
  remainder = u - 120 * notches;
  return clamp_offset(s, s.offset - notches * scale(64, s.dpi));
}

int offset_showing(const ScrollState &s, const Rect &control) {
  int v = s.offset;
  // A control already in view leaves the offset alone. With height 400 and offset 0, a bottom at
  // 500 gives 112.
  if (control.top < s.offset)
    v = control.top - scale(12, s.dpi);
  else if (control.bottom > s.offset + s.client_height)
    v = control.bottom + scale(12, s.dpi) - s.client_height;
  return clamp_offset(s, v);
}

int drag_offset(const ScrollState &s, int start_offset, int start_y, int y) {
  auto thumb = scroll_thumb_rect(s);
  if (!thumb) return clamp_offset(s, start_offset);
  const int track = std::max(s.client_height - scale(16, s.dpi), 1);
  // Inverts the thumb placement: with 231 pixels of free track and 600 to scroll, moving 77 gives
  // 200. Working from the drag's start keeps rounding errors from adding up.
  const long long moved = static_cast<long long>(y - start_y) * (s.content_height - s.client_height);
  return clamp_offset(s, start_offset + static_cast<int>(moved / std::max(track - thumb->height(), 1)));
}

}  // namespace dialog
