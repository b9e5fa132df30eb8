// The display connection, top-level X windows, and the translation of X
// events into the layer's messages.

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "gui_internal.h"
#include "platform/errors.h"

namespace platform::gui {

namespace {

// A broken connection must not end the process: the loop ends unconfirmed
// and the program wipes what it holds on its normal way out.
int on_io_error(Display *) {
  // Xlib calls this handler once the connection has failed. It only records the loss; the other
  // functions test `lost` before they make further Xlib calls.
  state().lost = true;
  return 0;
}
// Xlib runs this after on_io_error has returned. The default exit handler would call exit(), so
// replacing it is what lets control come back to the caller with a dead connection.
void on_io_error_exit(Display *, void *) { state().lost = true; }
// Protocol errors (a window gone under a request) are not fatal here.
int on_protocol_error(Display *, XErrorEvent *) { return 0; }

// With only_if_exists False the server creates a missing atom, so the name need not be known to it
// yet. state().display must already be set.
Atom atom(const char *name) { return XInternAtom(state().display, name, False); }

// Only top-level windows have an X window; children are areas drawn inside one. An event for a
// window that has already left the list finds nothing, and the callers then drop it.
WindowObject *top_for(::Window x_window) {
  for (auto *w : state().windows)
    if (!w->parent && w->x_window == x_window) return w;
  return nullptr;
}

// The deepest visible window under a point of a top-level's client area;
// `local` receives the point in that window's client coordinates.
WindowObject *hit(WindowObject *w, Point p, Point *local) {
  // paint_tree draws children front to back in the list, so the last one lies on top. Walking
  // backwards finds the one the user sees where siblings overlap.
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    auto *c = *it;
    if (c->destroyed || !(c->style & WS_VISIBLE) || !c->rect.contains(p)) continue;
    // A child's rect is in its parent's client coordinates, so subtracting its corner gives the
    // child's own: a child at (10, 20) sees the point (15, 25) as (5, 5).
    return hit(c, {p.x - c->rect.left, p.y - c->rect.top}, local);
  }
  *local = p;
  return w;
}

// A window that holds the capture need not be under the pointer, so the result may be negative or
// beyond its size. With an origin of (100, 50), the point (90, 60) becomes (-10, 10).
Point local_point(WindowObject *target, WindowObject *top, Point p) {
  if (target == top) return p;
  Point o = origin_in_top(target);
  return {p.x - o.x, p.y - o.y};
}

// Keypad navigation keys share the codes of the main ones. Zero means that the key has no code
// here, and on_key then posts no WM_KEYDOWN for it.
unsigned vk_of(KeySym sym) {
  switch (sym) {
    case XK_BackSpace:
      return VK_BACK;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return VK_TAB;
    case XK_Return:
    case XK_KP_Enter:
      return VK_RETURN;
    case XK_Escape:
      return VK_ESCAPE;
    case XK_space:
      return VK_SPACE;
    case XK_Prior:
    case XK_KP_Prior:
      return VK_PRIOR;
    case XK_Next:
    case XK_KP_Next:
      return VK_NEXT;
    case XK_End:
    case XK_KP_End:
      return VK_END;
    case XK_Home:
    case XK_KP_Home:
      return VK_HOME;
    case XK_Left:
    case XK_KP_Left:
      return VK_LEFT;
    case XK_Up:
    case XK_KP_Up:
      return VK_UP;
    case XK_Right:
    case XK_KP_Right:
      return VK_RIGHT;
    case XK_Down:
    case XK_KP_Down:
      return VK_DOWN;
    case XK_Delete:
    case XK_KP_Delete:
      return VK_DELETE;
    default:
      break;
  }
  // Letters have one code whatever their case: XK_c and XK_C both give 'C' (0x43). The Latin
  // letter and digit keysyms equal their ASCII values, so the next two ranges need no conversion.
  if (sym >= XK_a && sym <= XK_z) return static_cast<unsigned>(sym - XK_a + 'A');
  if (sym >= XK_A && sym <= XK_Z) return static_cast<unsigned>(sym);
  if (sym >= XK_0 && sym <= XK_9) return static_cast<unsigned>(sym);
  return 0;
}

// Typed text may be part of a secret: the copies made here are wiped.
void post_text(WindowObject *target, std::string_view utf8) {
  // Each WM_CHAR carries one UTF-16 unit, so a character above U+FFFF arrives as two messages, its
  // surrogates in order.
  std::u16string units = utf16_of(utf8);
  // Control characters are dropped because keys such as Backspace, Tab and Return already reach
  // the target as WM_KEYDOWN; posting both would deliver them twice.
  for (char16_t unit : units)
    if (unit >= 0x20 && unit != 0x7F) post_message(target, WM_CHAR, unit, 0);
  sodium_memzero(units.data(), units.size() * sizeof(char16_t));
}

// One key press can yield a WM_KEYDOWN, some WM_CHAR messages, both or neither. The code comes
// from the keysym and the text from the input method, or from XLookupString when the top-level has
// no input context.
void on_key(XKeyEvent &key) {
  auto &s = state();
  WindowObject *top = top_for(key.window);
  if (!top) return;
  s.modifiers = key.state;
  char text[64] = {};
  KeySym sym = NoSymbol;
  int n = 0;
  if (top->input_context) {
    Status status = 0;
    // One byte of `text` is held back, so at most 63 bytes are asked for.
    n = Xutf8LookupString(top->input_context, &key, text, sizeof text - 1, &sym, &status);
    // On overflow the return value is the size needed, not the bytes written, so using it as a
    // length would read past `text`. The other statuses refused here carry no text.
    if (status == XBufferOverflow || (status != XLookupChars && status != XLookupBoth)) n = 0;
    // XLookupChars means text without a keysym, as when an input method commits a composed word,
    // so no WM_KEYDOWN may be derived from `sym`.
    if (status == XLookupChars) sym = NoSymbol;
  } else {
    n = XLookupString(&key, text, sizeof text - 1, &sym, nullptr);
    // Without an input method, XLookupString gives Latin-1 bytes.
    std::string utf8;
    // Latin-1 values equal their code points, so each byte of 0x80 or more becomes two UTF-8
    // bytes: 0xE9 gives 0xC3 0xA9. post_text can then take both paths alike.
    for (int i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80)
        utf8 += static_cast<char>(c);
      else
        utf8 += static_cast<char>(0xC0 | (c >> 6)), utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    // The conversion can double the length, up to 126 bytes from 63, so the count is capped to
    // what `text` can hold.
    n = static_cast<int>(std::min(utf8.size(), sizeof text - 1));
    std::memcpy(text, utf8.data(), static_cast<std::size_t>(n));
    sodium_memzero(utf8.data(), utf8.size());
  }
  // Keys go to the focused window only when it lives in the top-level that received the event;
  // otherwise the top-level takes them itself.
  WindowObject *target = s.focus && top_level_of(s.focus) == top ? s.focus : top;
  // The key message is posted before its characters, so a control sees WM_KEYDOWN first.
  if (unsigned vk = vk_of(sym)) post_message(target, WM_KEYDOWN, vk, 0);
  // With Ctrl held only the key code is sent: Ctrl+C posts WM_KEYDOWN with 'C' and no WM_CHAR, so
  // a shortcut does not also type a letter.
  if (n > 0 && !(key.state & ControlMask))
    post_text(target, std::string_view(text, static_cast<std::size_t>(n)));
  sodium_memzero(text, sizeof text);
}

// WM_MOUSELEAVE is posted only when the hot window changes, so repeated motion inside one window
// is quiet. Null means that the pointer is over none of the layer's windows.
void set_hot(WindowObject *w) {
  auto &s = state();
  if (s.hot == w) return;
  if (s.hot) post_message(s.hot, WM_MOUSELEAVE);
  s.hot = w;
}

void on_pointer(XEvent &event) {
  auto &s = state();
  WindowObject *top = top_for(event.xany.window);
  if (!top) return;
  const bool motion = event.type == MotionNotify;
  Point p = motion ? Point{event.xmotion.x, event.xmotion.y} : Point{event.xbutton.x, event.xbutton.y};
  s.modifiers = motion ? event.xmotion.state : event.xbutton.state;
  Point local;
  WindowObject *under = hit(top, p, &local);
  // A captured window keeps getting moves and releases after the pointer has left it, which lets a
  // button finish a press. Capture in another top-level is ignored.
  WindowObject *target = s.capture && top_level_of(s.capture) == top ? s.capture : under;
  local = local_point(target, top, p);
  const LParam at = make_point_lparam(local.x, local.y);
  if (motion) {
    // Hover follows the window really under the pointer, even while another one holds the capture.
    set_hot(under);
    post_message(target, WM_MOUSEMOVE, 0, at);
  } else if (event.xbutton.button == Button4 || event.xbutton.button == Button5) {
    // X reports a wheel notch as a press and a release of button 4 or 5; counting the press alone
    // gives one message a notch.
    if (event.type == ButtonPress) {
      const int delta = event.xbutton.button == Button4 ? 120 : -120;
      // The signed delta travels in the high word: 120 gives 0x00780000 and -120 gives 0xFF880000.
      // The cast to 16 bits keeps the sign from spilling into higher bits.
      post_message(under, WM_MOUSEWHEEL, static_cast<WParam>(static_cast<std::uint16_t>(delta)) << 16, at);
    }
  } else if (event.xbutton.button == Button1) {
    post_message(target, event.type == ButtonPress ? WM_LBUTTONDOWN : WM_LBUTTONUP, 0, at);
  }
}

void on_dpi_change() {
  auto &s = state();
  const int dpi = read_xft_dpi();
  if (dpi == s.dpi) return;
  s.dpi = dpi;
  // The loop runs over a copy because a WM_DPICHANGED handler may create or destroy windows and so
  // change s.windows.
  for (auto *w : std::vector<WindowObject *>(s.windows)) {
    if (w->parent || w->dpi == dpi) continue;
    const int old = w->dpi;
    w->dpi = dpi;
    Rect r = w->rect;
    // The top left corner stays and the size scales: 400 wide at 96 becomes 600 at 144. This is
    // only a suggestion; nothing here applies it to the window.
    Rect suggested{r.left, r.top, r.left + r.width() * dpi / old, r.top + r.height() * dpi / old};
    // Both halves of w hold the new value, 0x00900090 for 144. The message must be sent, not
    // posted, since l points at a local that dies with this iteration.
    send_message(w, WM_DPICHANGED, static_cast<WParam>(dpi | (dpi << 16)),
                 reinterpret_cast<LParam>(&suggested));
  }
}

void on_configure(XConfigureEvent &c) {
  WindowObject *top = top_for(c.window);
  if (!top) return;
  int x = c.x, y = c.y;
  ::Window child = 0;
  // A window manager may put the window inside a frame, and the event's position is then relative
  // to that frame. Translating the client's own (0, 0) gives the screen position that `rect`
  // stores.
  XTranslateCoordinates(state().display, c.window, DefaultRootWindow(state().display), 0, 0, &x, &y, &child);
  const bool resized = c.width != top->rect.width() || c.height != top->rect.height();
  // The rect is updated before WM_SIZE goes out, so that the handler lays out against the new
  // size. A plain move changes the rect and sends nothing.
  top->rect = {x, y, x + c.width, y + c.height};
  if (resized) {
    top->dirty = true;
    send_message(top, WM_SIZE, 0, make_point_lparam(c.width, c.height));
  }
}

bool is_input(int type) {
  return type == KeyPress || type == KeyRelease || type == ButtonPress || type == ButtonRelease ||
         type == MotionNotify;
}

}  // namespace

bool open_display() {
  auto &s = state();
  // A repeated call reuses the connection and answers false once it is lost.
  if (s.display) return !s.lost;
  // The program's texts are UTF-8 whatever the caller's locale says.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // The locale and these modifiers decide which input method XOpenIM picks, so both must be set
  // before it is called.
  XSetLocaleModifiers("");
  XSetIOErrorHandler(on_io_error);
  XSetErrorHandler(on_protocol_error);
  Display *display = XOpenDisplay(nullptr);
  if (!display) return false;
  // Unlike the two handlers above, this one belongs to a single display and can only be set after
  // opening it.
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  // atom() and read_xft_dpi() use state().display, so it must be stored before they are called.
  s.display = display;
  s.thread = std::this_thread::get_id();
  s.screen = DefaultScreen(display);
  s.visual = DefaultVisual(display, s.screen);
  s.colormap = DefaultColormap(display, s.screen);
  // This may be null when no input method is available. create_x_window then makes no input
  // context and on_key falls back to XLookupString.
  s.input_method = XOpenIM(display, nullptr, nullptr, nullptr);
  s.wm_protocols = atom("WM_PROTOCOLS");
  s.wm_delete = atom("WM_DELETE_WINDOW");
  s.clipboard = atom("CLIPBOARD");
  s.utf8_string = atom("UTF8_STRING");
  s.incr = atom("INCR");
  s.targets = atom("TARGETS");
  s.property = atom("VARKO_SELECTION");
  s.net_wm_name = atom("_NET_WM_NAME");
  s.resource_manager = atom("RESOURCE_MANAGER");
  s.protected_mark = atom("_VARKO_EXCLUDE_FROM_CAPTURE");
  s.theme_variant = atom("_GTK_THEME_VARIANT");
  // This makes the server report property changes on the root window; without it handle_x_event
  // would never learn of a new RESOURCE_MANAGER value, and the dpi would stay as read below.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  s.dpi = read_xft_dpi();
  return true;
}

bool display_lost() { return state().lost; }

void close_display() {
  auto &s = state();
  if (!s.display) return;
  // A copy is walked because destroying windows changes s.windows.
  for (auto *w : std::vector<WindowObject *>(s.windows))
    if (!w->parent) destroy_window(w);
  // On a lost connection no Xlib call is made and the pointers are just dropped. Otherwise the
  // input method goes first, since it needs the open display.
  if (!s.lost) {
    if (s.input_method) XCloseIM(s.input_method);
    XCloseDisplay(s.display);
  }
  s.input_method = nullptr;
  s.display = nullptr;
}

int read_xft_dpi() {
  auto &s = state();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  int dpi = 96;
  // The length is counted in 32-bit units, so up to 256 KiB of the resource string are read.
  if (XGetWindowProperty(s.display, DefaultRootWindow(s.display), s.resource_manager, 0, 1 << 16, False,
                         XA_STRING, &type, &format, &count, &after, &data) == Success &&
      data) {
    std::string_view text(reinterpret_cast<char *>(data), count);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (line.starts_with("Xft.dpi:")) {
        // strtod needs a terminating zero, which a string_view into the middle of the property
        // lacks, so the value is copied.
        std::string value(line.substr(8));
        const double parsed = std::strtod(value.c_str(), nullptr);
        // strtod skips leading blanks and gives 0 for text that is no number, which the range test
        // refuses, so 96 or an earlier match stays. 143.6 rounds to 144. Of several valid lines
        // the last wins.
        if (parsed >= 48 && parsed <= 960) dpi = static_cast<int>(parsed + 0.5);
      }
      at = end + 1;
    }
    XFree(data);
  }
  return dpi;
}

void create_x_window(WindowObject *top) {
  auto &s = state();
  XSetWindowAttributes attributes{};
  attributes.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | LeaveWindowMask | StructureNotifyMask | FocusChangeMask |
                          PropertyChangeMask;
  // With no background the server leaves newly exposed areas alone, so they don't flash before
  // repaint_top_level copies the finished picture.
  attributes.background_pixmap = None;
  attributes.colormap = s.colormap;
  Rect r = top->rect;
  top->x_window =
      XCreateWindow(s.display, DefaultRootWindow(s.display), r.left, r.top, static_cast<unsigned>(r.width()),
                    static_cast<unsigned>(r.height()), 0, CopyFromParent, InputOutput, s.visual,
                    CWEventMask | CWBackPixmap | CWColormap, &attributes);
  if (!top->x_window) return;
  // By opting in to WM_DELETE_WINDOW the close button sends a ClientMessage, which handle_x_event
  // turns into WM_CLOSE. Without it the window manager would typically cut the whole connection.
  XSetWMProtocols(s.display, top->x_window, &s.wm_delete, 1);
  XClassHint hint{const_cast<char *>("varko-broker"), const_cast<char *>(top->class_name.c_str())};
  XSetClassHint(s.display, top->x_window, &hint);
  XWMHints wm{};
  wm.flags = InputHint;
  wm.input = True;
  XSetWMHints(s.display, top->x_window, &wm);
  XStoreName(s.display, top->x_window, top->text.c_str());
  // XStoreName sets the older WM_NAME, which is not declared as UTF-8. _NET_WM_NAME carries the
  // type, so captions with Chinese characters show correctly.
  XChangeProperty(s.display, top->x_window, s.net_wm_name, s.utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(top->text.data()),
                  static_cast<int>(top->text.size()));
  // This style leaves the display of half-composed text to the input method itself. A null context
  // is allowed; on_key tests for it.
  if (s.input_method)
    top->input_context = XCreateIC(s.input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                   XNClientWindow, top->x_window, XNFocusWindow, top->x_window, nullptr);
}

void destroy_x_window(WindowObject *top) {
  auto &s = state();
  // The server frees a client's resources when its connection ends, so nothing is left to release
  // there.
  if (s.lost) return;
  // The input context refers to the X window, so it goes before the window does.
  if (top->input_context) XDestroyIC(top->input_context);
  if (top->back) XFreePixmap(s.display, top->back);
  if (top->x_window) XDestroyWindow(s.display, top->x_window);
  XFlush(s.display);
}

bool show_window(Hwnd window) {
  if (!window || window->parent) return false;
  XMapRaised(state().display, window->x_window);
  // Xlib buffers requests; the flush sends the mapping now. `mapped` turns true only when
  // MapNotify comes back.
  XFlush(state().display);
  return true;
}

void grab_keyboard_for(WindowObject *edit, bool grab) {
  auto &s = state();
  if (s.lost || !edit) return;
  if (grab) {
    WindowObject *top = top_level_of(edit);
    // X refuses a keyboard grab for a window that is not viewable, so nothing is asked before
    // MapNotify; handle_x_event tries again then for a focused secret edit. s.grabbing changes
    // only when the grab succeeds.
    if (top->mapped && XGrabKeyboard(s.display, top->x_window, True, GrabModeAsync, GrabModeAsync,
                                     CurrentTime) == GrabSuccess)
      s.grabbing = edit;
  } else if (s.grabbing == edit) {
    // Only the edit that holds the grab can release it, so a late release from one edit does not
    // end the grab of another.
    XUngrabKeyboard(s.display, CurrentTime);
    s.grabbing = nullptr;
  }
  XFlush(s.display);
}

void handle_x_event(XEvent &event) {
  auto &s = state();
  // Another program's synthetic input (XSendEvent) is never taken as the
  // administrator's.
  if (is_input(event.type) && event.xany.send_event) return;
  // The input method must see each event before the layer does. A true result means that it used
  // the event, for instance as part of a composition, and handling it again would type the key
  // twice.
  if (XFilterEvent(&event, None)) return;
  switch (event.type) {
    case Expose:
      // Expose only marks the window, so a burst of them can be served by one repaint.
      if (auto *top = top_for(event.xexpose.window)) top->dirty = true;
      break;
    case MapNotify:
      if (auto *top = top_for(event.xmap.window)) {
        top->mapped = true;
        top->dirty = true;
        // X accepts the focus only for a viewable window, so this waits for MapNotify instead of
        // happening in show_window.
        XSetInputFocus(s.display, top->x_window, RevertToParent, CurrentTime);
        if (top->input_context) XSetICFocus(top->input_context);
        if (s.focus && s.focus->secret && top_level_of(s.focus) == top) grab_keyboard_for(s.focus, true);
      }
      break;
    case ConfigureNotify:
      on_configure(event.xconfigure);
      break;
    case ClientMessage:
      // Closing is a request: the window stays until its procedure acts on WM_CLOSE. Window
      // managers send this message with XSendEvent, which is why the synthetic event test above
      // covers input types alone.
      if (auto *top = top_for(event.xclient.window);
          top && event.xclient.message_type == s.wm_protocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == s.wm_delete)
        post_message(top, WM_CLOSE);
      break;
    case KeyPress:
      on_key(event.xkey);
      break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
      on_pointer(event);
      break;
    case LeaveNotify:
      set_hot(nullptr);
      break;
    case PropertyNotify:
      if (event.xproperty.window == DefaultRootWindow(s.display) &&
          event.xproperty.atom == s.resource_manager)
        on_dpi_change();
      break;
    default:
      break;
  }
}

Point cursor_pos() {
  auto &s = state();
  if (!s.display || s.lost) return {};
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The root coordinates are used, which match the screen coordinates of a top-level's rect.
  XQueryPointer(s.display, DefaultRootWindow(s.display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

Rect work_area_near(Point p) {
  auto &s = state();
  Rect screen{0, 0, DisplayWidth(s.display, s.screen), DisplayHeight(s.display, s.screen)};
  Rect best = screen;
  int monitors = 0;
  if (XRRMonitorInfo *info = XRRGetMonitors(s.display, DefaultRootWindow(s.display), True, &monitors)) {
    long best_distance = -1;
    for (int i = 0; i < monitors; ++i) {
      Rect m{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
      // The distance is 0 inside the monitor. The right edge is exclusive: for a monitor from 0 to
      // 1920, x = 1919 gives 0, 1920 gives 1 and 1930 gives 11.
      const long dx = p.x < m.left ? m.left - p.x : p.x >= m.right ? p.x - m.right + 1 : 0;
      const long dy = p.y < m.top ? m.top - p.y : p.y >= m.bottom ? p.y - m.bottom + 1 : 0;
      const long distance = dx * dx + dy * dy;
      // The strict comparison keeps the first monitor on a tie.
      if (best_distance < 0 || distance < best_distance) best = m, best_distance = distance;
    }
    XRRFreeMonitors(info);
  }
  // The window manager's work area leaves out panels and docks.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(s.display, DefaultRootWindow(s.display), atom("_NET_WORKAREA"), 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 4) {
    // Xlib returns format 32 data as an array of long, even where long has 64 bits, so reading it
    // as 32-bit integers would give wrong values.
    const long *v = reinterpret_cast<const long *>(data);
    Rect area{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
              static_cast<int>(v[1] + v[3])};
    // The work area spans the whole desktop, so it is cut to the chosen monitor. A monitor from
    // (1920, 0) to (3840, 1080) and an area from (0, 32) to (3840, 1080) leave (1920, 32) to
    // (3840, 1080).
    Rect cut{std::max(best.left, area.left), std::max(best.top, area.top), std::min(best.right, area.right),
             std::min(best.bottom, area.bottom)};
    // An empty cut means that the two don't meet; the full monitor is kept then.
    if (cut.width() > 0 && cut.height() > 0) best = cut;
  }
  // The property may have been returned yet failed the format or count test, so it is freed
  // outside that branch.
  if (data) XFree(data);
  return best;
}

bool set_display_affinity_exclude(Hwnd window) {
  if (!window || window->parent || state().lost) return fail_with(ERROR_INVALID_WINDOW_HANDLE);
  // Format 32 data must be passed as long elements, whatever the size of long.
  const unsigned long one = 1;
  XChangeProperty(state().display, window->x_window, state().protected_mark, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(&one), 1);
  XFlush(state().display);
  // The mark is all X11 offers: any client of the display can still read
  // the window's pixels.
  return fail_with(ERROR_NOT_SUPPORTED);
}

void set_dark_frame(Hwnd window, bool dark) {
  if (!window || window->parent || state().lost) return;
  const char *variant = dark ? "dark" : "light";
  // This is a hint that a window manager may follow or ignore. It is not flushed here and leaves
  // with the next flush or read of events.
  XChangeProperty(state().display, window->x_window, state().theme_variant, state().utf8_string, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(variant),
                  static_cast<int>(std::strlen(variant)));
}

}  // namespace platform::gui
