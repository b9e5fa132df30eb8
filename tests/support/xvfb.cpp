#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace test_support {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string first_line(const std::string &text) { return trimmed(text.substr(0, text.find('\n'))); }

// Polls `probe` every 50 ms until it answers true or the limit passes.
template <class Probe>
bool poll_until(std::chrono::milliseconds limit, Probe probe) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 50);
  }
}

}  // namespace

Xvfb::Xvfb() {
  int fds[2];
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
  while (::poll(&fd, 1, 10000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

CommandResult Xvfb::run(const std::string &command) const {
  return shell_command("export DISPLAY=" + display_ + " XAUTHORITY=/dev/null; " + command);
}

bool Xvfb::set_dpi(int dpi) const {
  return run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -nocpp -merge").status == 0;
}

std::string Xvfb::wait_for_window(const std::string &window_class, std::chrono::milliseconds limit) const {
  std::string id;
  poll_until(limit, [&] {
    id = first_line(run("xdotool search --onlyvisible --class '^" + window_class + "$' 2>/dev/null").output);
    return !id.empty();
  });
  return id;
}

bool Xvfb::wait_for_focus(const std::string &window, std::chrono::milliseconds limit) const {
  return poll_until(limit,
                    [&] { return first_line(run("xdotool getwindowfocus 2>/dev/null").output) == window; });
}

bool Xvfb::wait_until_gone(const std::string &window_class, std::chrono::milliseconds limit) const {
  return poll_until(limit, [&] {
    return first_line(run("xdotool search --onlyvisible --class '^" + window_class + "$' 2>/dev/null").output)
        .empty();
  });
}

bool Xvfb::screenshot(const std::string &window, const std::string &path) const {
  return run("import -window " + window + " '" + path + "'").status == 0;
}

std::string pixel_at(const std::string &png, int x, int y) {
  std::ostringstream command;
  command << "convert '" << png << "' -format '%[hex:p{" << x << "," << y << "}]' info:";
  std::string hex = trimmed(shell_command(command.str()).output);
  return hex.size() > 6 ? hex.substr(0, 6) : hex;
}

int colours_in(const std::string &png, int x, int y, int width, int height) {
  std::ostringstream command;
  command << "convert '" << png << "' -crop " << width << "x" << height << "+" << x << "+" << y
          << " +repage -format %k info:";
  return std::atoi(shell_command(command.str()).output.c_str());
}

std::pair<int, int> image_size(const std::string &png) {
  std::istringstream in(shell_command("identify -format '%w %h' '" + png + "'").output);
  int w = 0, h = 0;
  in >> w >> h;
  return {w, h};
}

}  // namespace test_support
