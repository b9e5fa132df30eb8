#pragma once
// A private X server for the window tests: Xvfb on a display number it
// chooses itself (-displayfd), reset never (-noreset), no TCP, with Xft.dpi
// set through xrdb; and the X tools the tests drive it with (xdotool, xclip,
// ImageMagick), each run with this display only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/limits.h"
#include "support/sshd.h"

namespace test_support {

class Xvfb {
 public:
  // Waits at most `start_limit` for the server to name its display.
  explicit Xvfb(std::chrono::milliseconds start_limit = kPeerLimit);
  ~Xvfb();
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string &display() const { return display_; }

  // Sets Xft.dpi in the server's resource database.
  bool set_dpi(int dpi) const;
  // Runs a shell command with DISPLAY set to this server.
  CommandResult run(const std::string &command) const;
  // The id of the first visible window of the class, waiting at most `limit`;
  // empty when none appeared.
  std::string wait_for_window(const std::string &window_class, std::chrono::milliseconds limit) const;
  // Waits until the window holds the keyboard focus.
  bool wait_for_focus(const std::string &window, std::chrono::milliseconds limit) const;
  // Waits until no visible window of the class is left.
  bool wait_until_gone(const std::string &window_class, std::chrono::milliseconds limit) const;
  // The window's picture as a PNG file.
  bool screenshot(const std::string &window, const std::string &path) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  // The server's socket and lock file as noted in the run's ledger.
  std::vector<std::string> noted_files_;
};

// The colour of one pixel of a PNG as "RRGGBB" (upper case).
std::string pixel_at(const std::string &png, int x, int y);
// The number of distinct colours in a rectangle of a PNG.
int colours_in(const std::string &png, int x, int y, int width, int height);
// Width and height of a PNG.
std::pair<int, int> image_size(const std::string &png);

}  // namespace test_support
