// The approval window's texts, layout, scrolling and DPI arithmetic, with a
// measurer that needs no display: Latin characters are s(7) wide, all others
// s(14).

#include "admin/dialog/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/dialog/approval_window.h"
#include "admin/dialog/texts.h"
#include "common/unicode_text.h"

namespace {

using dialog::Layout;
using dialog::LayoutInput;
using dialog::Rect;
using dialog::TextTone;
using protocol::Review;

// Checks the approval window's wording and arithmetic without opening a window. The builders below
// make reviews, lay() passes them with this measurer to lay_out, and the tests look up text runs
// or compare rectangles; the scrolling tests hand a ScrollState straight to the offset functions.
// Fixed character widths make line breaks predictable: at 96 dpi three Latin letters take 21
// pixels and one Chinese character 14. The measurer and the layout input must get the same dpi,
// which lay() sees to.
class FakeMeasurer : public dialog::TextMeasurer {
 public:
  explicit FakeMeasurer(int dpi) : dpi_(dpi) {}
  int width(std::string_view text, int) override {
    int w = 0;
    for (std::size_t i = 0; i < text.size();) {
      // next_code_point moves i forward itself, so the loop has no increment. Counting code points
      // instead of bytes gives a three-byte Chinese character a single width of 14.
      auto c = common::text::next_code_point(text, i);
      w += dialog::scale(c && *c < 0x80 ? 7 : 14, dpi_);
    }
    return w;
  }

 private:
  int dpi_;
};

protocol::Target target(std::string host = "db.example.net", bool key = false) {
  return {"6f1c7a52-4d1e-4a8e-9a51-2f5d9c3b7e10", std::move(host), 2222, "deploy", key};
}

Review configure(bool import = false, bool key = false, bool needs_secret = false) {
  Review r;
  r.ownerSid = "S-1-5-21-1-2-3-1001";
  r.change = protocol::ConfigureChange{target("db.example.net", key), true};
  r.revision = 7;
  r.fingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  r.import = import;
  r.needsSecret = needs_secret;
  return r;
}

// Leaves the review's target unset, the state of a session that is not managed yet; the
// mixed-batch test relies on it.
Review deletion() {
  Review r;
  r.ownerSid = "S-1-5-21-1-2-3-1001";
  r.change = protocol::DeleteChange{"0b6c3f0e-91a2-4f53-8d6e-1c2b3a4d5e6f"};
  return r;
}

Review trust(std::string old_fp, std::string new_fp) {
  Review r;
  r.ownerSid = "S-1-5-21-1-2-3-1001";
  r.target = target();
  // The id is read back from the review's target, so the target has to be assigned before this
  // line.
  r.change = protocol::TrustChange{r.target->id};
  r.oldFingerprint = std::move(old_fp);
  r.fingerprint = std::move(new_fp);
  return r;
}

struct Laid {
  std::vector<Review> reviews;
  Layout layout;
  // Compares whole runs, so a sentence wrapped over two lines is not found. The pointer leads into
  // layout.runs and is good only while this Laid lives.
  const dialog::TextRun *find(std::string_view text) const {
    for (const auto &run : layout.runs)
      if (run.text == text) return &run;
    return nullptr;
  }
  bool has(std::string_view text) const { return find(text) != nullptr; }
};

Laid lay(std::vector<Review> reviews, int dpi = 96, int width = 640, bool details = false,
         bool key_held = false, std::string message = "") {
  // The reviews move into the result first and the input points at them there, since the parameter
  // is empty after the move.
  Laid out{std::move(reviews), {}};
  FakeMeasurer measurer(dpi);
  LayoutInput input{&out.reviews, "HOST\\alice", dpi, width, details, key_held, std::move(message)};
  out.layout = dialog::lay_out(input, measurer);
  return out;
}

TEST(ApprovalTexts, LabelsSummariesAndNotesFollowTheKindsOfChange) {
  struct Case {
    std::vector<Review> reviews;
    std::string label;
    std::string summary;
    std::string note;
  };
  const std::string import_note = "原文件和剪贴板中的私钥仍可被同账号程序读取，请自行清理原件。";
  const std::string delete_note = "删除后无法再使用这份托管凭据建立连接。";
  const std::string plain_note = "请核对以上信息。日常连接无需重复确认。";
  // A batch of one kind keeps that kind's label, a delete beside a save gets the general one, and
  // an import beside a plain save counts as a save. The session count appears from two reviews up.
  // A delete's note wins over the plain one, and a key login gets the import note without an
  // import.
  std::vector<Case> cases = {
      {{configure(), configure(true)}, "保存凭据", "保存凭据 · 2 个会话", import_note},
      {{deletion(), configure()}, "确认凭据变更", "确认凭据变更 · 2 个会话", delete_note},
      {{deletion(), deletion()}, "删除凭据", "删除凭据 · 2 个会话", delete_note},
      {{configure(true), configure(true)}, "迁移凭据", "迁移凭据 · 2 个会话", import_note},
      {{trust("", "SHA256:x")}, "信任此主机", "信任此主机", plain_note},
      {{configure(false, true, true)}, "保存凭据", "保存凭据", import_note},
      {{configure()}, "保存凭据", "保存凭据", plain_note},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dialog::confirm_label(c.reviews), c.label);
    Laid laid = lay(c.reviews);
    EXPECT_TRUE(laid.has(c.summary)) << c.summary;
    EXPECT_TRUE(laid.has(c.note)) << c.note;
    EXPECT_TRUE(laid.has("Windows 账号  HOST\\alice"));
  }
}

TEST(ApprovalTexts, DeleteCardOfAMixedBatchIsHeadedInTheDangerTone) {
  Laid laid = lay({deletion(), configure()});
  const auto *heading = laid.find("01 · 删除凭据");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->tone, TextTone::Danger);
  ASSERT_NE(laid.find("02 · 保存凭据"), nullptr);
  EXPECT_EQ(laid.find("02 · 保存凭据")->tone, TextTone::Primary);
  EXPECT_TRUE(laid.has("会话尚未托管，本次仅删除该会话标识。"));
  EXPECT_EQ(laid.layout.cards.size(), 2u);
}

TEST(ApprovalTexts, TrustShowsBothFingerprintsOnlyWhenTheyDiffer) {
  // Width 1600 keeps the instruction in one run: its 45 characters at 14 pixels make 630, more
  // than the 592 between the margins of a 640 window.
  Laid changed = lay({trust("SHA256:old", "SHA256:new")}, 96, 1600);
  EXPECT_TRUE(changed.has(
      "请通过服务器控制台或管理员核实新指纹。一致时点击『信任此主机』，无法核实或不一致时请取消。"));
  EXPECT_TRUE(changed.has("原指纹"));
  EXPECT_TRUE(changed.has("新指纹"));
  EXPECT_EQ(changed.find("SHA256:new")->tone, TextTone::Warning);
  EXPECT_EQ(changed.find("SHA256:old")->tone, TextTone::Muted);

  Laid fresh = lay({trust("", "SHA256:new")});
  EXPECT_TRUE(fresh.has("指纹"));
  EXPECT_FALSE(fresh.has("原指纹"));
  EXPECT_FALSE(fresh.has("新指纹"));

  Review configure_changed = configure();
  configure_changed.oldFingerprint = "SHA256:old";
  EXPECT_TRUE(lay({configure_changed}).has("指纹已变化，请核对服务器身份后再确认。"));
}

TEST(ApprovalTexts, CardIndicesOfALargeBatchHaveAtLeastTwoDigits) {
  std::vector<Review> many(500, configure());
  Laid laid = lay(many);
  for (const char *heading :
       {"01 · 保存凭据", "09 · 保存凭据", "99 · 保存凭据", "100 · 保存凭据", "500 · 保存凭据"})
    EXPECT_TRUE(laid.has(heading)) << heading;
  EXPECT_EQ(laid.layout.cards.size(), 500u);
}

TEST(ApprovalTexts, HiddenCharactersInNamesAreWrittenOut) {
  // U+202E reverses the display order of what follows, so a name could read differently from its
  // stored value; it is spelled out as a visible code instead.
  EXPECT_EQ(dialog::visible_text("ad\u202Emin"), "ad<U+202E>min");
  EXPECT_EQ(dialog::visible_text("a\u200Bb\u2066c\uFEFF"), "a<U+200B>b<U+2066>c<U+FEFF>");
  EXPECT_EQ(dialog::visible_text("line\nfeed"), "line<U+000A>feed");
  EXPECT_EQ(dialog::visible_text("服务器-01.example"), "服务器-01.example");
  Review r = configure();
  std::get<protocol::ConfigureChange>(r.change.value).target.host = "good.example\u202Elive.evil";
  EXPECT_TRUE(lay({r}, 96, 1200).has("good.example<U+202E>live.evil"));
}

TEST(ApprovalLayout, LongValuesWrapAndPushLaterRowsDown) {
  Review shortened = configure();
  Review longer = configure();
  longer.fingerprint = "SHA256:" + std::string(200, 'A');
  Laid a = lay({shortened});
  Laid b = lay({longer});
  // Counts the lines of the long fingerprint: the first starts with SHA256:A, the following ones
  // hold nothing but A. The short one fits on one line, so the card grows by 22 for each line
  // after the first.
  const int lines =
      static_cast<int>(std::count_if(b.layout.runs.begin(), b.layout.runs.end(), [](const auto &run) {
        return run.text.find_first_not_of('A') == std::string::npos || run.text.starts_with("SHA256:A");
      }));
  EXPECT_GT(lines, 1);
  for (const auto &run : b.layout.runs) EXPECT_LE(run.rect.right - run.rect.left, 640);
  EXPECT_EQ(b.layout.cards[0].bottom - a.layout.cards[0].bottom, (lines - 1) * 22);
  EXPECT_EQ(b.layout.content_height - a.layout.content_height, (lines - 1) * 22);
}

TEST(ApprovalLayout, LatinTextUsesTheLatinFaceAndOneChineseCharacterTheCjkFace) {
  // The CJK face of a style sits four above its Latin face: body goes from 0 to 4, a caption from
  // 2 to 6. The whole text gets one index, so a single Chinese character decides it.
  EXPECT_EQ(dialog::font_index_for("SHA256:abc", dialog::kBody), 0);
  EXPECT_EQ(dialog::font_index_for("SHA256:abc", dialog::kHeading), 3);
  EXPECT_EQ(dialog::font_index_for("port 22 端", dialog::kBody), 4);
  EXPECT_EQ(dialog::font_index_for("\u2E7F", dialog::kCaption), 2);  // the last one below the CJK blocks
  EXPECT_EQ(dialog::font_index_for("\u2E80", dialog::kCaption), 6);
}

TEST(ApprovalLayout, TextBreaksAtAnyCharacterAndKeepsEmptyLines) {
  std::vector<dialog::TextRun> runs;
  FakeMeasurer measurer(96);
  // Width 21 holds three letters of 7, so abcdef splits in two; the blank line keeps an empty run
  // and the carriage return is dropped. With 22 per line, the fourth run starts at 100 + 3 * 22 =
  // 166 and ends at 188.
  const int bottom = dialog::add_text_block(runs, measurer, 96, "abcdef\n\nxy\r", 10, 100, 21, dialog::kBody,
                                            TextTone::Primary);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].text, "abc");
  EXPECT_EQ(runs[1].text, "def");
  EXPECT_EQ(runs[2].text, "");
  EXPECT_EQ(runs[3].text, "xy");
  EXPECT_EQ(runs[3].rect, (Rect{10, 166, 31, 188}));
  EXPECT_EQ(bottom, 188);
  runs.clear();
  // A single character wider than the line still gets a line of its own.
  EXPECT_EQ(dialog::add_text_block(runs, measurer, 96, "", 0, 0, 0, dialog::kTitle, TextTone::Primary), 32);
  EXPECT_EQ(runs.size(), 1u);
}

TEST(ApprovalLayout, SizesScaleWithTheDpi) {
  EXPECT_EQ(dialog::scale(88, 96), 88);
  EXPECT_EQ(dialog::scale(88, 144), 132);
  EXPECT_EQ(dialog::scale(19, 144), 29);
  EXPECT_EQ(dialog::scale(5, 120), 6);
  for (int dpi : {96, 144}) {
    const auto s = [dpi](int v) { return dialog::scale(v, dpi); };
    Laid laid = lay({configure(false, false, true)}, dpi, s(640));
    const auto *brand = laid.find("Varko  /  SSH 凭据");
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->rect, (Rect{s(24), s(24), s(24) + s(640) - 2 * s(24), s(24) + s(19)}));
    // The pieces are rounded one by one before adding. At 96 dpi they make 120; at 144 dpi 36 + 29
    // + 8 + 48 + 9 + 33 + 18 = 181, where scaling 120 in one step would give 180.
    const int details_top = s(24) + s(19) + s(5) + s(32) + s(6) + s(22) + s(12);
    EXPECT_EQ(laid.layout.details_button, (Rect{s(24), details_top, s(24) + s(148), details_top + s(32)}));
    EXPECT_EQ(laid.layout.cards[0].top, details_top + s(48));
    const Rect frame = laid.layout.secret_frame;
    EXPECT_EQ(frame.height(), s(40));
    EXPECT_EQ(frame.left, s(24));
    EXPECT_EQ(frame.right, s(640) - s(24));

    dialog::Frame f = dialog::frame_for(s(640), s(700), dpi);
    EXPECT_EQ(f.content, (Rect{0, 0, s(640), s(700) - s(88)}));
    EXPECT_EQ(f.confirm, (Rect{s(640) - s(128) - s(24), s(700) - s(88) + s(24), s(640) - s(24),
                               s(700) - s(88) + s(64)}));
    EXPECT_EQ(f.cancel.right, f.confirm.left - s(12));
  }
  // A window shorter than the footer gives the content one pixel.
  EXPECT_EQ(dialog::frame_for(300, 50, 96).content.height(), 1);
}

TEST(ApprovalLayout, SecretBlockFollowsTheWayOfLoggingIn) {
  Laid password = lay({configure(false, false, true)});
  EXPECT_TRUE(password.has("登录凭据"));
  EXPECT_TRUE(password.has("密码"));
  EXPECT_EQ(password.layout.key_button, Rect{});
  EXPECT_GT(password.layout.secret_frame.height(), 0);

  Laid key = lay({configure(false, true, true)});
  EXPECT_TRUE(key.has("私钥凭据"));
  EXPECT_TRUE(key.has("私钥口令（未加密可留空）"));
  EXPECT_EQ(key.find("尚未读取私钥")->tone, TextTone::Muted);
  EXPECT_EQ(key.layout.key_button.height(), 40);
  EXPECT_LT(key.layout.key_button.bottom, key.layout.secret_frame.top);

  Laid held = lay({configure(false, true, true)}, 96, 640, false, true, "请先从剪贴板读取私钥。");
  EXPECT_EQ(held.find("私钥已读取，内容不会显示")->tone, TextTone::Accent);
  EXPECT_EQ(held.find("请先从剪贴板读取私钥。")->tone, TextTone::Danger);
  // The key's status changes its words but stays one line, so the difference is the message alone:
  // a line of 22 and a gap of 10.
  EXPECT_EQ(held.layout.content_height - key.layout.content_height, 22 + 10);

  Laid none = lay({configure()});
  EXPECT_EQ(none.layout.secret_frame, Rect{});
  EXPECT_FALSE(none.has("登录凭据"));
}

TEST(ApprovalLayout, DetailsAddOwnerSessionAndRevisionRows) {
  Laid folded = lay({configure()});
  Laid open = lay({configure()}, 96, 640, true);
  EXPECT_FALSE(folded.has("Windows SID"));
  EXPECT_TRUE(open.has("S-1-5-21-1-2-3-1001"));
  EXPECT_TRUE(open.has("6f1c7a52-4d1e-4a8e-9a51-2f5d9c3b7e10"));
  EXPECT_TRUE(open.has("7"));
  EXPECT_EQ(open.find("S-1-5-21-1-2-3-1001")->tone, TextTone::Muted);
  // A gap of 8, then three one-line rows of 22 with 8 of spacing: 98 pixels.
  EXPECT_EQ(open.layout.cards[0].bottom - folded.layout.cards[0].bottom, 8 + 3 * (22 + 8));
}

TEST(ApprovalScrolling, NoThumbWhileTheContentFits) {
  // View width, view height, content height, offset and dpi. The largest offset is 500 - 500 = 0.
  dialog::ScrollState fits{600, 500, 500, 0, 96};
  EXPECT_FALSE(dialog::scroll_thumb_rect(fits));
  EXPECT_EQ(dialog::clamp_offset(fits, 40), 0);
  EXPECT_EQ(dialog::vscroll_offset(fits, platform::gui::SB_PAGEDOWN), 0);
}

TEST(ApprovalScrolling, ThumbRequestsAndWheelAtBothDpis) {
  for (int dpi : {96, 144}) {
    const auto s = [dpi](int v) { return dialog::scale(v, dpi); };
    dialog::ScrollState st{s(640), s(400), s(1600), 0, dpi};
    auto thumb = dialog::scroll_thumb_rect(st);
    ASSERT_TRUE(thumb);
    const int track = s(400) - s(16);
    // The thumb takes the share of the track that the view takes of the content, with a floor of
    // 28: at 96 dpi 400 * 384 / 1600 = 96. Multiplying first keeps the integer division from
    // giving 0.
    EXPECT_EQ(thumb->height(), std::max(s(28), s(400) * track / s(1600)));
    EXPECT_EQ(thumb->top, s(8));
    EXPECT_EQ(thumb->left, s(640) - s(10));
    EXPECT_EQ(thumb->width(), s(5));
    st.offset = s(1600) - s(400);
    EXPECT_EQ(dialog::scroll_thumb_rect(st)->bottom, s(8) + track);

    st.offset = 0;
    EXPECT_EQ(dialog::vscroll_offset(st, platform::gui::SB_LINEDOWN), s(32));
    EXPECT_EQ(dialog::vscroll_offset(st, platform::gui::SB_PAGEDOWN), s(400));
    EXPECT_EQ(dialog::vscroll_offset(st, platform::gui::SB_BOTTOM), s(1200));
    EXPECT_EQ(dialog::vscroll_offset(st, platform::gui::SB_LINEUP), 0);
    st.offset = s(100);
    EXPECT_EQ(dialog::vscroll_offset(st, platform::gui::SB_TOP), 0);
    EXPECT_EQ(dialog::vscroll_offset(st, 99), s(100));

    int remainder = 0;
    st.offset = s(500);
    // A notch is 120 units and moves 64 pixels at 96 dpi. The first -60 waits in remainder, the
    // second completes the notch and 500 becomes 564. The result is not stored in st, so the last
    // call starts from 500 again and two notches up give 372.
    EXPECT_EQ(dialog::wheel_offset(st, -60, remainder), s(500));  // half a notch waits
    EXPECT_EQ(remainder, -60);
    EXPECT_EQ(dialog::wheel_offset(st, -60, remainder), s(500) + s(64));
    EXPECT_EQ(remainder, 0);
    EXPECT_EQ(dialog::wheel_offset(st, 240, remainder), s(500) - 2 * s(64));

    st.offset = 0;
    // Moving the thumb over its free travel, 384 - 96 = 288 pixels at 96 dpi, has to cover the
    // whole scroll range of 1200.
    EXPECT_EQ(dialog::drag_offset(st, 0, 10, 10 + (track - thumb->height())), s(1200));
  }
}

TEST(ApprovalScrolling, FocusedControlIsScrolledIntoViewWithAMargin) {
  dialog::ScrollState st{640, 400, 1600, 0, 144};
  const int m = dialog::scale(12, 144);
  // The margin is 18 pixels here. A control below the view is brought to its lower edge, 960 + 18
  // - 400 = 578; one above it to the upper edge, 500 - 18 = 482. The last case would give 1650 +
  // 18 - 400 = 1268 and is cut to 1200.
  EXPECT_EQ(dialog::offset_showing(st, {24, 900, 600, 960}), 960 + m - 400);
  st.offset = 700;
  EXPECT_EQ(dialog::offset_showing(st, {24, 500, 600, 560}), 500 - m);
  EXPECT_EQ(dialog::offset_showing(st, {24, 800, 600, 860}), 700);     // already visible
  EXPECT_EQ(dialog::offset_showing(st, {24, 1590, 600, 1650}), 1200);  // clamped
}

TEST(ApprovalReviewList, OneToFiveHundredAndNoSecretInABatch) {
  EXPECT_FALSE(dialog::review_list_acceptable({}));
  EXPECT_TRUE(dialog::review_list_acceptable({configure(false, false, true)}));
  EXPECT_TRUE(dialog::review_list_acceptable(std::vector<Review>(500, configure())));
  EXPECT_FALSE(dialog::review_list_acceptable(std::vector<Review>(501, configure())));
  // The layout has a single secret field, so a secret is accepted for one review and refused in a
  // batch.
  EXPECT_FALSE(dialog::review_list_acceptable({configure(), configure(false, false, true)}));
}

TEST(ApprovalReviewList, AnUnlistedWindowIsRefusedBeforeAnyWindowExists) {
  // The list breaks the rule tested above. The exact text tells this refusal from a failure to
  // create the window.
  auto shown = dialog::show_approval_window({configure(), configure(false, false, true)}, true);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "确认内容无效");
}

}  // namespace
