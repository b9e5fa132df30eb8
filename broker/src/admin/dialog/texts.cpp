/*
 * Chooses the window's wording from the kind of change in each review and prepares names for
 * display. The is_* tests and uses_private_key read the change variant, and the labels and the
 * closing note build on them. visible_text spells out characters that would not show, and
 * owner_account passes its result through it.
 */
#include "admin/dialog/texts.h"

#include <algorithm>
#include <cstdio>

#include "common/unicode_text.h"
#include "platform/accounts.h"

namespace dialog {

bool is_delete(const protocol::Review &review) {
  return std::holds_alternative<protocol::DeleteChange>(review.change.value);
}

bool is_trust(const protocol::Review &review) {
  return std::holds_alternative<protocol::TrustChange>(review.change.value);
}

bool uses_private_key(const protocol::Review &review) {
  const auto *configure = std::get_if<protocol::ConfigureChange>(&review.change.value);
  return configure && configure->target.privateKey;
}

// Order matters: a mix with deletions gets the neutral label, so one deletion among three reviews
// is not shown as "删除凭据" for all. Import is tested before trust, as in review_label.
std::string confirm_label(const std::vector<protocol::Review> &reviews) {
  const auto deletes = std::count_if(reviews.begin(), reviews.end(), is_delete);
  if (reviews.size() > 1 && deletes > 0 && static_cast<std::size_t>(deletes) < reviews.size())
    return "确认凭据变更";
  if (!reviews.empty() && static_cast<std::size_t>(deletes) == reviews.size()) return "删除凭据";
  if (!reviews.empty() && std::all_of(reviews.begin(), reviews.end(), [](const auto &r) { return r.import; }))
    return "迁移凭据";
  if (!reviews.empty() && is_trust(reviews.front())) return "信任此主机";
  return "保存凭据";
}

std::string review_label(const protocol::Review &review) {
  if (is_delete(review)) return "删除凭据";
  if (review.import) return "迁移凭据";
  if (is_trust(review)) return "信任此主机";
  return "保存凭据";
}

// A single deletion in the batch decides the note, ahead of the private key reminder.
std::string closing_note(const std::vector<protocol::Review> &reviews) {
  if (std::any_of(reviews.begin(), reviews.end(), is_delete)) return "删除后无法再使用这份托管凭据建立连接。";
  if (std::any_of(reviews.begin(), reviews.end(), [](const auto &r) { return r.import; }) ||
      (!reviews.empty() && uses_private_key(reviews.front())))
    return "原文件和剪贴板中的私钥仍可被同账号程序读取，请自行清理原件。";
  return "请核对以上信息。日常连接无需重复确认。";
}

namespace {

// Covers zero-width and text direction characters, which could make a host or user name look like
// another.
bool hidden(char32_t c) {
  return common::text::is_control(c) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || c == 0x180E;
}

}  // namespace

std::string visible_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto c = common::text::next_code_point(text, i);
    if (!c) {
      out += "\uFFFD";
      // Resumes at the very next byte, so valid text after a bad byte is kept.
      i = start + 1;
      continue;
    }
    if (hidden(*c)) {
      char code[16];
      // U+202E becomes "<U+202E>"; the longest code point needs 10 characters plus the terminator.
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(*c));
      out += code;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string owner_account(const protocol::Review &review) {
  std::string name, domain;
  platform::SidNameUse use{};
  // On failure the text refers to the details, where card lists the raw SID.
  if (!platform::lookup_account_sid(review.ownerSid, &name, &domain, &use))
    return "未解析的账号（详见确认详情）";
  return visible_text(domain.empty() ? name : domain + "\\" + name);
}

}  // namespace dialog
