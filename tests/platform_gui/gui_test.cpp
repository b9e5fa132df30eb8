// The window layer on a private X server: reading the clipboard's text, the
// secret edit, and the modal message box.

#include "platform/gui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "support/proxies.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;

gui::LResult plain_proc(gui::Hwnd window, unsigned message, gui::WParam w, gui::LParam l) {
  return gui::def_window_proc(window, message, w, l);
}

class WindowLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = new test_support::Xvfb();
    if (!x_->ok()) return;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::setenv("XAUTHORITY", "/dev/null", 1);
    ASSERT_TRUE(gui::open_display());
    gui::register_class({"VarkoLayerTest", plain_proc});
    window_ = gui::create_window(0, "VarkoLayerTest", "layer test", 0, 0, 0, 200, 100, nullptr, 0);
  }
  static void TearDownTestSuite() {
    gui::close_display();
    ::unsetenv("DISPLAY");
    delete x_;
  }
  void SetUp() override {
    ASSERT_TRUE(x_->ok());
    ASSERT_NE(window_, nullptr);
  }

  // Hands `text` to xclip as the clipboard's owner, as target `type`, and
  // waits until xclip owns the clipboard (it takes it after going to the
  // background); that first question counts as one of its `loops`.
  static void offer(const std::string &text, const std::string &type = "UTF8_STRING", int loops = 0) {
    dir_.write("clip", text);
    const std::string extra = loops ? " -loops " + std::to_string(loops) : "";
    ASSERT_EQ(x_->run("xclip -selection clipboard -t '" + type + "'" + extra + " -i " + dir_.file("clip") +
                      " >/dev/null 2>&1")
                  .status,
              0);
    bool owned = false;
    for (int i = 0; i < 200 && !owned; ++i)
      owned =
          x_->run("xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx '" + type + "'").status ==
          0;
    ASSERT_TRUE(owned);
  }

  static inline test_support::Xvfb *x_ = nullptr;
  static inline gui::Hwnd window_ = nullptr;
  static inline support::TempDir dir_;
};

TEST_F(WindowLayer, ClipboardTextIsReadAsUtf8ThenAsLatin1String) {
  std::string text;
  offer("私钥 ok\n");
  ASSERT_EQ(gui::read_clipboard_text(window_, &text, 1000), gui::ClipboardError::kNone);
  EXPECT_EQ(text, "私钥 ok\n");
  // An owner that offers only STRING: its bytes are Latin-1.
  offer("caf\xE9", "STRING");
  ASSERT_EQ(gui::read_clipboard_text(window_, &text, 1000), gui::ClipboardError::kNone);
  EXPECT_EQ(text, "caf\xC3\xA9");
}

TEST_F(WindowLayer, LargeClipboardTextArrivesInPiecesAndTheCapHolds) {
  std::string big(3 << 20, 'k');
  for (std::size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 26);
  offer(big);
  std::string text;
  ASSERT_EQ(gui::read_clipboard_text(window_, &text, 4 << 20, 20000), gui::ClipboardError::kNone);
  EXPECT_EQ(text.size(), big.size());
  EXPECT_TRUE(text == big);
  EXPECT_EQ(gui::read_clipboard_text(window_, &text, 1 << 20, 20000), gui::ClipboardError::kTooLarge);
  EXPECT_TRUE(text.empty());
}

TEST_F(WindowLayer, ClipboardWithoutOwnerOrTextIsToldApart) {
  std::string text;
  offer("once", "UTF8_STRING", 2);
  ASSERT_EQ(gui::read_clipboard_text(window_, &text, 1000), gui::ClipboardError::kNone);
  // xclip left after one answer: the clipboard has no owner now.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i)
    gone = gui::read_clipboard_text(window_, &text, 1000) == gui::ClipboardError::kNoText;
  EXPECT_TRUE(gone);
  offer("\x89PNG", "image/png");
  EXPECT_EQ(gui::read_clipboard_text(window_, &text, 1000), gui::ClipboardError::kNoText);
  EXPECT_EQ(gui::read_clipboard_text(nullptr, &text, 1000), gui::ClipboardError::kOpen);
}

TEST_F(WindowLayer, SecretEditKeepsItsTextToItselfAndPastesOneLine) {
  gui::Hwnd edit = gui::create_window(0, "EDIT", "", gui::WS_CHILD | gui::WS_VISIBLE | gui::ES_PASSWORD, 0, 0,
                                      100, 20, window_, 3);
  ASSERT_NE(edit, nullptr);
  gui::send_message(edit, gui::EM_LIMITTEXT, 6);
  for (char16_t unit : std::u16string(u"pa\U0001F511ss!")) gui::send_message(edit, gui::WM_CHAR, unit);
  char16_t buffer[16] = {};
  EXPECT_EQ(gui::window_text_length(edit), 6);  // the limit cut the last unit
  EXPECT_EQ(gui::window_text_utf16(edit, buffer, 16), 6);
  EXPECT_EQ(std::u16string(buffer), u"pa\U0001F511ss");
  EXPECT_EQ(gui::window_text(edit), "");  // never as plain window text
  // Another thread of the process gets nothing.
  int from_other_thread = -1;
  std::thread([&] {
    char16_t stolen[16] = {};
    from_other_thread = gui::window_text_utf16(edit, stolen, 16) + gui::window_text_length(edit) + stolen[0];
  }).join();
  EXPECT_EQ(from_other_thread, 0);
  gui::send_message(edit, gui::WM_KEYDOWN, gui::VK_BACK);
  EXPECT_EQ(gui::window_text_length(edit), 5);
  gui::send_message(edit, gui::WM_KEYDOWN, gui::VK_LEFT);
  gui::send_message(edit, gui::WM_KEYDOWN, gui::VK_BACK);  // the key emoji goes as one character
  EXPECT_EQ(gui::window_text_utf16(edit, buffer, 16), 3);
  EXPECT_EQ(std::u16string(buffer), u"pas");

  offer("marker");
  gui::send_message(edit, gui::WM_COPY);
  gui::send_message(edit, gui::WM_CUT);
  std::string text;
  ASSERT_EQ(gui::read_clipboard_text(window_, &text, 1000), gui::ClipboardError::kNone);
  EXPECT_EQ(text, "marker");

  gui::send_message(edit, gui::EM_LIMITTEXT, 100);
  gui::send_message(edit, gui::WM_KEYDOWN, gui::VK_HOME);
  offer("XY\nsecond line");
  gui::send_message(edit, gui::WM_PASTE);
  EXPECT_EQ(gui::window_text_utf16(edit, buffer, 16), 5);
  EXPECT_EQ(std::u16string(buffer), u"XYpas");
  gui::set_window_text(edit, "");
  EXPECT_EQ(gui::window_text_length(edit), 0);
  gui::destroy_window(edit);
}

// Text that is not UTF-8 reaches the edit with each bad sequence replaced,
// and the characters around it kept.
TEST_F(WindowLayer, SecretEditReplacesBadUtf8AndKeepsItsNeighbours) {
  gui::Hwnd edit = gui::create_window(0, "EDIT", "", gui::WS_CHILD | gui::WS_VISIBLE | gui::ES_PASSWORD, 0, 0,
                                      100, 20, window_, 4);
  ASSERT_NE(edit, nullptr);
  struct Case {
    const char *what;
    const char *text;
    std::u16string units;
  } cases[] = {
      {"lead byte before ASCII",
       "a\xC3"
       "b",
       u"a\uFFFDb"},
      {"cut short at the end", "ab\xE2\x82", u"ab\uFFFD"},
      {"encoded surrogate",
       "a\xED\xA0\x80"
       "b",
       u"a\uFFFD\uFFFD\uFFFDb"},
      {"overlong slash",
       "\xC0\xAF"
       "c",
       u"\uFFFD\uFFFDc"},
      {"good text", "p\xC3\xA4\xF0\x9F\x94\x91", u"p\u00E4\U0001F511"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    gui::set_window_text(edit, c.text);
    char16_t buffer[16] = {};
    EXPECT_EQ(gui::window_text_utf16(edit, buffer, 16), static_cast<int>(c.units.size()));
    EXPECT_EQ(std::u16string(buffer), c.units);
  }
  gui::destroy_window(edit);
}

// X11 has nothing that keeps a window out of a capture: the window gets the
// mark that tools may honour, and the call says that exclusion itself is not
// supported, never that the window is protected.
TEST_F(WindowLayer, CaptureExclusionMarksTheWindowAndReportsItUnsupported) {
  gui::Hwnd marked =
      gui::create_window(0, "VarkoLayerTest", "capture mark test", 0, 0, 0, 50, 50, nullptr, 0);
  ASSERT_NE(marked, nullptr);
  EXPECT_FALSE(gui::set_display_affinity_exclude(marked));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_NOT_SUPPORTED);
  auto mark = x_->run("xprop -name 'capture mark test' _VARKO_EXCLUDE_FROM_CAPTURE");
  EXPECT_EQ(mark.status, 0);
  EXPECT_NE(mark.output.find("_VARKO_EXCLUDE_FROM_CAPTURE(CARDINAL) = 1"), std::string::npos) << mark.output;
  // A child window and no window at all cannot be marked.
  gui::Hwnd child =
      gui::create_window(0, "VarkoLayerTest", "", gui::WS_CHILD | gui::WS_VISIBLE, 0, 0, 10, 10, marked, 7);
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(gui::set_display_affinity_exclude(child));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(gui::set_display_affinity_exclude(nullptr));
  EXPECT_EQ(platform::get_last_error(), platform::ERROR_INVALID_WINDOW_HANDLE);
  gui::destroy_window(marked);
}

TEST_F(WindowLayer, MessageBoxAnswersByKeyboard) {
  struct Case {
    gui::BoxButtons buttons;
    const char *keys;
    gui::BoxAnswer answer;
  };
  const Case cases[] = {
      {gui::BoxButtons::kOkCancel, "Escape", gui::BoxAnswer::kCancel},
      {gui::BoxButtons::kOkCancel, "Return", gui::BoxAnswer::kCancel},  // Cancel holds the focus
      {gui::BoxButtons::kOkCancel, "shift+Tab space", gui::BoxAnswer::kOk},
      {gui::BoxButtons::kYesNo, "Escape", gui::BoxAnswer::kNo},
      {gui::BoxButtons::kYesNo, "Tab Return", gui::BoxAnswer::kYes},
      {gui::BoxButtons::kOk, "Return", gui::BoxAnswer::kOk},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keys);
    auto driver = std::async(std::launch::async, [&] {
      std::string box = x_->wait_for_window("VarkoBrokerMessageBox", test_support::kPeerLimit);
      if (box.empty() || !x_->wait_for_focus(box, test_support::kPeerLimit)) return false;
      return x_->run(std::string("xdotool key --delay 20 ") + c.keys).status == 0;
    });
    EXPECT_EQ(gui::message_box(nullptr, "请确认。", "Varko 凭据服务", c.buttons, gui::BoxIcon::kWarning),
              c.answer);
    EXPECT_TRUE(driver.get());
    EXPECT_TRUE(x_->wait_until_gone("VarkoBrokerMessageBox", test_support::kPeerLimit));
  }
}

}  // namespace
