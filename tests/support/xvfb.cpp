/*
 * Starts Xvfb as a child and learns its display number through a pipe; an empty display name
 * afterwards means it did not start. The methods that act on the display go through run(), which
 * sets DISPLAY in front of the command, and the waits repeat an xdotool query until it answers as
 * wanted or the limit passes. The functions at the end measure PNG files with ImageMagick and need
 * no server.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/run_ledger.h"

namespace test_support {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Without a newline find gives npos, and substr then takes the whole text.
std::string first_line(const std::string &text) { return trimmed(text.substr(0, text.find('\n'))); }

}  // namespace

Xvfb::Xvfb(std::chrono::milliseconds start_limit) {
  int fds[2];
  // On failure pid_ stays -1 and display_ empty, so ok() is false and the destructor has no
  // process to stop.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 onto itself would keep the close-on-exec flag.
    if (fds[1] == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(fds[1], 3);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Without auto-repeat: xdotool presses and releases each key in two
    // steps, and on a busy machine a release that comes 660 ms late would
    // otherwise type the key again (a wrong password, a second Tab).
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-r", "-screen", "0",
            "1280x1024x24", static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd fd{fds[0], POLLIN, 0};
  // Fixed once, with the time left worked out anew for each byte, so a number that trickles in
  // cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    // "99" and a newline give display ":99"; a server that exits early closes the pipe, and the
    // read of 0 bytes ends the loop.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // pid_ is kept, so the destructor still ends a server that named no display.
  if (number.empty()) return;
  display_ = ":" + number;
  // The server removes them when it is stopped; a killed one leaves them.
  for (const std::string &file : {"/tmp/.X11-unix/X" + number, "/tmp/.X" + number + "-lock"}) {
    if (auto noted = note_made_file(file); !noted.empty()) noted_files_.push_back(noted);
  }
}

Xvfb::~Xvfb() {
  // kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const auto &noted : noted_files_) note_gone(kMadeFile, noted);
}

CommandResult Xvfb::run(const std::string &command) const {
  return shell_command("export DISPLAY=" + display_ + " XAUTHORITY=/dev/null; " + command);
}

bool Xvfb::set_dpi(int dpi) const {
  return run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge").status == 0;
}

std::string Xvfb::wait_for_window(const std::string &window_class, std::chrono::milliseconds limit) const {
  std::string id;
  eventually(
      [&] {
        // The anchors make the class match whole: "app" does not find "app2".
        id = first_line(
            run("xdotool search --onlyvisible --class '^" + window_class + "$' 2>/dev/null").output);
        return !id.empty();
      },
      limit);
  return id;
}

bool Xvfb::wait_for_focus(const std::string &window, std::chrono::milliseconds limit) const {
  return eventually([&] { return first_line(run("xdotool getwindowfocus 2>/dev/null").output) == window; },
                    limit);
}

bool Xvfb::wait_until_gone(const std::string &window_class, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        return first_line(
                   run("xdotool search --onlyvisible --class '^" + window_class + "$' 2>/dev/null").output)
            .empty();
      },
      limit);
}

bool Xvfb::screenshot(const std::string &window, const std::string &path) const {
  return run("import -window " + window + " '" + path + "'").status == 0;
}

std::string pixel_at(const std::string &png, int x, int y) {
  std::ostringstream command;
  command << "convert '" << png << "' -format '%[hex:p{" << x << "," << y << "}]' info:";
  std::string hex = trimmed(shell_command(command.str()).output);
  // Keeps the first three channels when there are more: "FF0000FF" becomes "FF0000".
  return hex.size() > 6 ? hex.substr(0, 6) : hex;
}

int colours_in(const std::string &png, int x, int y, int width, int height) {
  std::ostringstream command;
  // Width 10, height 20 at 5,7 becomes "10x20+5+7".
  command << "convert '" << png << "' -crop " << width << "x" << height << "+" << x << "+" << y
          << " +repage -format %k info:";
  return std::atoi(shell_command(command.str()).output.c_str());
}

std::pair<int, int> image_size(const std::string &png) {
  std::istringstream in(shell_command("identify -format '%w %h' '" + png + "'").output);
  // Both stay 0 when identify prints nothing.
  int w = 0, h = 0;
  in >> w >> h;
  return {w, h};
}

}  // namespace test_support
