// The approval mode end to end on a private X server: the installed
// service, a real sshd, a change staged by a desktop user, and
// `varko-broker --manage` driven with xdotool as an administrator would.

#include <gtest/gtest.h>

#include <future>

#include "e2e/road_fixture.h"
#include "support/run_program.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using e2e::as;
using protocol::Request;
using protocol::Response;
using test_support::ProgramRun;

// Drives the real approval program on a virtual X display and checks the outcome from outside. A
// test stages a change as the desktop user, starts the program in the background with the ticket,
// waits for its window to hold the focus, sends keys, and then collects the exit code and error
// text. Whether the change took effect is judged by an ssh login or by asking the service to
// review the ticket again: a review in reply means it is still open.
constexpr char kWindowClass[] = "VarkoBrokerApprovalV2";
constexpr char kBoxClass[] = "VarkoBrokerMessageBox";

// The display is shared by the whole suite. The suite functions here hide those of Road, so they
// call them explicitly: Road comes up before the display and goes down after it.
class ApprovalWindow : public e2e::Road {
 protected:
  static void SetUpTestSuite() {
    Road::SetUpTestSuite();
    x_ = new test_support::Xvfb();
  }
  static void TearDownTestSuite() {
    delete x_;
    Road::TearDownTestSuite();
  }
  void SetUp() override {
    Road::SetUp();
    ASSERT_TRUE(x_->ok());
    // Some tests change the dpi of the shared display, so it is put back before each test, even
    // after one that stopped early.
    ASSERT_TRUE(x_->set_dpi(96));
  }

  // `varko-broker --manage` started in the background on the test display.
  std::future<ProgramRun> manage(const std::string &ticket, const std::string &theme = "light") {
    std::map<std::string, std::string> environment{{"VARKO_SYSTEM_ROOT", broker_->root()},
                                                   {"DISPLAY", x_->display()}};
    // The task may outlive this function, so it captures copies. The caller must keep the future:
    // the destructor of one made by std::async waits for the task, which would block before a key
    // could be sent.
    return std::async(std::launch::async, [ticket, theme, environment] {
      return test_support::run_program(test_support::broker_binary(), {"--manage", ticket, "--theme", theme},
                                       environment);
    });
  }

  // The window's id once it is shown and holds the keyboard focus.
  static std::string shown_window(const char *window_class = kWindowClass) {
    // Waits for the focus as well as the window, since xdotool sends keys to whatever is focused.
    // Failures here are not fatal, because a fatal assertion needs a void function; the result may
    // be empty and callers check it.
    std::string window = x_->wait_for_window(window_class, test_support::kPeerLimit);
    EXPECT_FALSE(window.empty()) << window_class << " did not appear";
    if (!window.empty()) {
      EXPECT_TRUE(x_->wait_for_focus(window, test_support::kPeerLimit));
    }
    return window;
  }

  static void keys(const std::string &names) {
    // A fatal failure leaves only this helper; the test that called it goes on.
    ASSERT_EQ(x_->run("xdotool key --delay 20 " + names).status, 0);
  }
  static void type(const std::string &text) {
    // The text stands in single quotes for the shell, so it must not contain one. The -- lets it
    // begin with a dash.
    ASSERT_EQ(x_->run("xdotool type --delay 10 -- '" + text + "'").status, 0);
  }

  static ProgramRun finished(std::future<ProgramRun> &run) {
    // The run itself ends at its program limit.
    if (run.wait_for(test_support::kProgramLimit + test_support::kPeerLimit) != std::future_status::ready)
      return {};
    return run.get();
  }

  // Answers the error box that follows a failed run and returns the run.
  static ProgramRun after_error_box(std::future<ProgramRun> &run) {
    // The program waits in its message box until Return closes it, so the run can't end before
    // this key. If no box appears, the run is still collected.
    if (!shown_window(kBoxClass).empty()) keys("Return");
    return finished(run);
  }

  static Request configure_with_key(const std::string &id) {
    protocol::Target target{id, "127.0.0.1", server_->port(), account_->name(), true};
    return Request{Request::Stage{protocol::ConfigureChange{target, true}, ""}};
  }

  static std::string stage_request(const Request &request) {
    auto staged = broker_->ask_as(desktop(), request);
    const auto *ticket = as<Response::Staged>(staged);
    EXPECT_NE(ticket, nullptr) << e2e::text_of(staged);
    // The ticket is copied out because the pointer leads into staged, which ends with this
    // function. Empty means that staging failed.
    return ticket ? ticket->ticket : "";
  }

  static bool logs_in(const std::string &id) {
    auto run =
        as_desktop("ssh " + through_service(id) + " " + account_->name() + "@varko-session echo logged-in");
    return run.status == 0 && run.output.find("logged-in") != std::string::npos;
  }

  static inline test_support::Xvfb *x_ = nullptr;
};

TEST_F(ApprovalWindow, TypedPasswordIsSentOnConfirmAndTheSessionLogsIn) {
  const std::string id = e2e::new_session_id();
  const std::string ticket = stage(id);
  auto run = manage(ticket);
  const std::string window = shown_window();
  ASSERT_FALSE(window.empty());
  // Shown although X11 cannot keep it out of a capture, with the mark that
  // tools may honour.
  auto mark = x_->run("xprop -id " + window + " _VARKO_EXCLUDE_FROM_CAPTURE");
  EXPECT_NE(mark.output.find("_VARKO_EXCLUDE_FROM_CAPTURE(CARDINAL) = 1"), std::string::npos) << mark.output;
  keys("Return");  // an empty password is refused in the window, which stays open
  // Goes into the same window: had the empty password closed it, there would be no field left to
  // type in.
  type(account_->password());
  keys("Return");
  ProgramRun result = finished(run);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_TRUE(logs_in(id));
}

TEST_F(ApprovalWindow, EscapeCancelsAndSendsNothing) {
  const std::string ticket = stage(e2e::new_session_id());
  auto run = manage(ticket, "dark");
  ASSERT_FALSE(shown_window().empty());
  type("not-sent");
  keys("Escape");
  ProgramRun result = after_error_box(run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "用户已取消安全确认\n");
  // The ticket is still open: nothing reached the service.
  auto reviewed = broker_->ask(Request{Request::Review{ticket}});
  EXPECT_NE(as<Response::Review>(reviewed), nullptr) << e2e::text_of(reviewed);
}

TEST_F(ApprovalWindow, InputSentByAnotherProgramIsIgnored) {
  const std::string id = e2e::new_session_id();
  const std::string ticket = stage(id);
  auto run = manage(ticket);
  const std::string window = shown_window();
  ASSERT_FALSE(window.empty());
  // Delivered through XSendEvent: marked as sent by the server.
  const std::string send = test_support::tool_binary("x_send_key") + " " + window;
  // Had these events been taken, the two z would have become part of the password and Escape would
  // have cancelled; the Return sent next would have tried to confirm. The real keys that follow
  // give a working login only if none of them counted.
  ASSERT_EQ(x_->run(send + " z z Escape").status, 0);
  ASSERT_EQ(x_->run(send + " Return").status, 0);
  type(account_->password());
  keys("Return");
  ProgramRun result = finished(run);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_TRUE(logs_in(id)) << "the password was changed by sent input";
}

TEST_F(ApprovalWindow, EnterAndSpaceClickTheFocusedButtonNeverConfirm) {
  // A delete asks for no secret: the cancel button has the focus.
  auto deleting = [] { return Request{Request::Stage{protocol::DeleteChange{e2e::new_session_id()}, ""}}; };
  const std::string kept = stage_request(deleting());
  auto run = manage(kept);
  ASSERT_FALSE(shown_window().empty());
  // With the focus on cancel, Return presses that button, so the run ends as cancelled although
  // Return confirms from the password field.
  keys("Return");
  ProgramRun cancelled = after_error_box(run);
  EXPECT_EQ(cancelled.exit_code, 1);
  EXPECT_EQ(cancelled.standard_error, "用户已取消安全确认\n");

  const std::string confirmed = stage_request(deleting());
  run = manage(confirmed, "dark");
  ASSERT_FALSE(shown_window().empty());
  keys("Tab space");  // Tab from cancel reaches confirm
  ProgramRun done = finished(run);
  EXPECT_EQ(done.exit_code, 0) << done.standard_error;
  // A confirmed ticket is used up, so the service no longer answers with a review.
  EXPECT_EQ(as<Response::Review>(broker_->ask(Request{Request::Review{confirmed}})), nullptr);
}

TEST_F(ApprovalWindow, PrivateKeyIsReadFromTheClipboardInOpenSshAndPuttyForm) {
  support::TempDir dir;
  const std::string key = dir.file("key"), phrase = "right phrase 9";
  ASSERT_EQ(test_support::shell_command("ssh-keygen -q -t ed25519 -N '' -C '' -f " + key).status, 0);
  std::ifstream pub(key + ".pub");
  std::string public_line((std::istreambuf_iterator<char>(pub)), {});
  server_->authorize(public_line);
  dir.write("phrase", phrase + "\n");
  // Encrypts a copy and leaves the first file without a passphrase, because puttygen below reads
  // that file to make its own encrypted form.
  ASSERT_EQ(test_support::shell_command("cp " + key + " " + key + ".enc && ssh-keygen -q -p -P '' -N '" +
                                        phrase + "' -f " + key + ".enc")
                .status,
            0);
  ASSERT_EQ(test_support::shell_command("puttygen " + key + " -O private -o " + key +
                                        ".ppk --new-passphrase " + dir.file("phrase"))
                .status,
            0);
  for (const std::string form : {".enc", ".ppk"}) {
    SCOPED_TRACE(form);
    const std::string id = e2e::new_session_id();
    const std::string ticket = stage_request(configure_with_key(id));
    // xclip stays in the background to serve the selection. Sending its output to /dev/null keeps
    // it from holding open an output that the caller reads to its end.
    ASSERT_EQ(x_->run("xclip -selection clipboard -i " + key + form + " >/dev/null 2>&1").status, 0);
    auto run = manage(ticket, form == ".ppk" ? "dark" : "light");
    ASSERT_FALSE(shown_window().empty());
    keys("shift+Tab space Tab");  // the key button, pressed, then back to the passphrase
    type("wrong phrase");
    keys("Return");  // refused in the window
    // The refused passphrase stays in the field. It is 12 characters long, so 12 backspaces empty
    // it before the right one is typed.
    keys("--repeat 12 BackSpace");
    type(phrase);
    keys("Return");
    ProgramRun result = finished(run);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_TRUE(logs_in(id));
  }
}

struct Shot {
  const char *theme;
  int dpi;
  const char *background;
  const char *accent;
};

TEST_F(ApprovalWindow, ScreenshotsShowThePaletteAtBothDpis) {
  const Shot shots[] = {{"dark", 96, "151719", "B9C0C6"},
                        {"light", 96, "F7F9FB", "287FD6"},
                        {"dark", 144, "151719", "B9C0C6"},
                        {"light", 144, "F7F9FB", "287FD6"}};
  // This run's own pictures: two runs from one build tree never share them.
  support::TempDir dir;
  for (const auto &shot : shots) {
    SCOPED_TRACE(std::string(shot.theme) + " " + std::to_string(shot.dpi));
    ASSERT_TRUE(x_->set_dpi(shot.dpi));
    // Adding 48, half of 96, rounds to the nearest pixel: 19 at 144 dpi gives (2736 + 48) / 96 =
    // 29.
    const auto s = [&](int v) { return (v * shot.dpi + 48) / 96; };
    auto run = manage(stage(e2e::new_session_id()), shot.theme);
    const std::string window = shown_window();
    ASSERT_FALSE(window.empty());
    const std::string png =
        dir.file("approval-" + std::string(shot.theme) + "-" + std::to_string(shot.dpi) + ".png");
    // Painted once the first pixels carry the palette.
    const bool painted = test_support::eventually(
        [&] { return x_->screenshot(window, png) && test_support::pixel_at(png, 2, 2) == shot.background; });
    ASSERT_TRUE(painted) << test_support::pixel_at(png, 2, 2);
    auto [width, height] = test_support::image_size(png);
    EXPECT_EQ(width, s(640));
    const int footer_top = height - s(88);
    // A point inside the confirm button, 6 pixels from its left edge and halfway down its height
    // of 40, clear of the centred label. At 96 dpi that is x = 640 - 24 - 128 + 6 = 494.
    EXPECT_EQ(test_support::pixel_at(png, width - s(24) - s(128) + s(6), footer_top + s(24) + s(20)),
              shot.accent);
    // A bare background would have one colour; smoothed letter edges add shades between text and
    // background.
    EXPECT_GT(test_support::colours_in(png, s(24), s(24), s(120), s(19)), 2) << "no text in the header";
    keys("Escape");
    EXPECT_EQ(after_error_box(run).exit_code, 1);
  }
  ASSERT_TRUE(x_->set_dpi(96));
}

TEST_F(ApprovalWindow, ChangingTheDpiRescalesTheOpenWindow) {
  auto run = manage(stage(e2e::new_session_id()));
  const std::string window = shown_window();
  ASSERT_FALSE(window.empty());
  auto width = [&] {
    auto out = x_->run("xdotool getwindowgeometry --shell " + window + " | sed -n 's/^WIDTH=//p'").output;
    return std::atoi(out.c_str());
  };
  EXPECT_EQ(width(), 640);
  ASSERT_TRUE(x_->set_dpi(144));
  // The change reaches the open window some time after set_dpi returns, so the width is polled:
  // 640 * 144 / 96 = 960.
  const bool rescaled = test_support::eventually([&] { return width() == 960; });
  EXPECT_TRUE(rescaled) << width();
  keys("Escape");
  EXPECT_EQ(after_error_box(run).exit_code, 1);
  ASSERT_TRUE(x_->set_dpi(96));
}

TEST_F(ApprovalWindow, PasswordOverTheServicesLimitIsRefusedInTheWindowAndCopyGivesNothingAway) {
  const std::string ticket = stage(e2e::new_session_id());
  support::TempDir dir;
  // 8,193 two-byte characters: within the edit's 16,384 units, past 16,384 bytes.
  std::string long_password;
  for (int i = 0; i < 8193; ++i) long_password += "\u00E9";
  dir.write("long", long_password);
  ASSERT_EQ(x_->run("xclip -selection clipboard -i " + dir.file("long") + " >/dev/null 2>&1").status, 0);
  auto run = manage(ticket);
  ASSERT_FALSE(shown_window().empty());
  keys("ctrl+v Return");  // pasted, then refused in the window
  // Copy and cut in the secret edit leave the clipboard as it was: a marker
  // other than the password, so that a copied password would show.
  dir.write("marker", "marker");
  ASSERT_EQ(x_->run("xclip -selection clipboard -i " + dir.file("marker") + " >/dev/null 2>&1").status, 0);
  keys("ctrl+c ctrl+x");
  EXPECT_EQ(x_->run("xclip -o -selection clipboard").output, "marker");
  keys("Escape");
  ProgramRun result = after_error_box(run);
  EXPECT_EQ(result.standard_error, "用户已取消安全确认\n");
  EXPECT_NE(as<Response::Review>(broker_->ask(Request{Request::Review{ticket}})), nullptr)
      << "the ticket was used";
}

TEST_F(ApprovalWindow, LosingTheDisplayEndsTheWindowUnconfirmed) {
  const std::string ticket = stage(e2e::new_session_id());
  // A display of its own, since ending the shared one would break the tests that follow.
  auto own = std::make_unique<test_support::Xvfb>();
  ASSERT_TRUE(own->ok());
  std::map<std::string, std::string> environment{{"VARKO_SYSTEM_ROOT", broker_->root()},
                                                 {"DISPLAY", own->display()}};
  // The task borrows ticket and environment. run is declared after both, so its destructor waits
  // for the task before they are destroyed, and the display's name was already copied into
  // environment.
  auto run = std::async(std::launch::async, [&] {
    return test_support::run_program(test_support::broker_binary(), {"--manage", ticket, "--theme", "dark"},
                                     environment);
  });
  ASSERT_FALSE(own->wait_for_window(kWindowClass, test_support::kPeerLimit).empty());
  own.reset();  // the X server goes away under the open window
  // No box is answered here, as there is no display left to show one on.
  ProgramRun result = finished(run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "用户已取消安全确认\n");
  EXPECT_NE(as<Response::Review>(broker_->ask(Request{Request::Review{ticket}})), nullptr);
}

TEST_F(ApprovalWindow, WithoutADisplayTheModeFailsAtOnce) {
  const std::string ticket = stage(e2e::new_session_id());
  ProgramRun result = test_support::run_program(test_support::broker_binary(), {"--manage", ticket},
                                                {{"VARKO_SYSTEM_ROOT", broker_->root()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "无法创建安全确认窗口\n");
}

TEST_F(ApprovalWindow, ABatchTallerThanTheScreenScrollsByKeyboardAndWheel) {
  std::vector<std::string> tickets;
  for (int i = 0; i < 12; ++i)
    tickets.push_back(
        stage_request(Request{Request::Stage{protocol::DeleteChange{e2e::new_session_id()}, ""}}));
  const std::string batch = stage_request(Request{Request::Batch{tickets}});
  auto run = manage(batch);
  const std::string window = shown_window();
  ASSERT_FALSE(window.empty());
  support::TempDir dir;
  const std::string png = dir.file("shot.png");
  const char *muted = "687583", *background = "F7F9FB";
  // The thumb's column, near the top and near the bottom of the track.
  auto thumb_at = [&](bool top) {
    auto [width, height] = test_support::image_size(png);
    const int content = height - 88;
    // The thumb starts 10 pixels from the right edge and is 5 wide, so 2 further in hits it. The
    // track runs from 8 to 8 above the footer, and both points lie just inside its ends. The plain
    // numbers hold at 96 dpi.
    return test_support::pixel_at(png, width - 10 + 2, top ? 8 + 2 : content - 8 - 3);
  };
  auto settles = [&](bool top_expected) {
    // Takes a new picture at each try and looks at both ends: the thumb must be at the expected
    // one and gone from the other, so a thumb filling the track would fail.
    return test_support::eventually([&] {
      return x_->screenshot(window, png) && thumb_at(true) == (top_expected ? muted : background) &&
             thumb_at(false) == (top_expected ? background : muted);
    });
  };
  auto [width, height] = std::pair<int, int>{0, 0};
  ASSERT_TRUE(x_->screenshot(window, png));
  std::tie(width, height) = test_support::image_size(png);
  EXPECT_EQ(height, 1024 - 32);  // as tall as the work area allows
  EXPECT_TRUE(settles(true)) << "thumb not at the top";
  keys("End");
  EXPECT_TRUE(settles(false)) << "End did not scroll to the bottom";
  keys("Home");
  EXPECT_TRUE(settles(true)) << "Home did not scroll to the top";
  // Button 5 is the wheel turned down. At 64 pixels a notch, 40 clicks ask for 2560 pixels, and
  // the offset stops at the end of the content.
  ASSERT_EQ(x_->run("xdotool mousemove --window " + window + " 100 100 click --repeat 40 5").status, 0);
  EXPECT_TRUE(settles(false)) << "the wheel did not scroll down";
  keys("Tab space");  // cancel has the focus; Tab reaches confirm
  ProgramRun result = finished(run);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

}  // namespace
