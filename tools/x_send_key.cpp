// Sends key presses to a window the way another program on the display
// could: through XSendEvent, whatever window has the focus (xdotool switches
// to real input when the target is the focused window). For the tests of
// the approval window, which must ignore such input.
//
//   x_send_key <window id> <keysym name>...

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_send_key <window> <keysym>...\n");
    return 2;
  }
  Display *display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const Window window = std::strtoul(argv[1], nullptr, 0);
  for (int i = 2; i < argc; ++i) {
    const KeySym sym = XStringToKeysym(argv[i]);
    if (sym == NoSymbol) return 2;
    XKeyEvent key{};
    key.display = display;
    key.window = window;
    key.root = DefaultRootWindow(display);
    key.same_screen = True;
    key.keycode = XKeysymToKeycode(display, sym);
    for (int type : {KeyPress, KeyRelease}) {
      key.type = type;
      XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
                 reinterpret_cast<XEvent *>(&key));
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
