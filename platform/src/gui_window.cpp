// Window objects, classes and procedures, messages and the message loop.

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

#include "gui_internal.h"

namespace platform::gui {

// The single shared state is built on the first call. It has no lock, so the functions that
// create, destroy, send or post first check on_layer_thread.
LayerState &state() {
  static LayerState layer;
  return layer;
}

bool on_layer_thread() { return state().display && std::this_thread::get_id() == state().thread; }

namespace {

// The pointer is looked up in the window list before it is dereferenced, so a handle whose window
// was already deleted is answered with false and never read.
bool alive(WindowObject *w) {
  auto &all = state().windows;
  return w && std::find(all.begin(), all.end(), w) != all.end() && !w->destroyed;
}

// The built-in names are tested first, so a class registered as "BUTTON" or "EDIT" is never chosen
// here.
WindowProc builtin_proc(std::string_view class_name) {
  if (class_name == "BUTTON") return button_proc;
  if (class_name == "EDIT") return edit_proc;
  for (const auto &c : state().classes)
    if (c.name == class_name) return c.proc;
  return nullptr;
}

// Every window of the tree in creation order, depth first: the tab order.
void collect(WindowObject *w, std::vector<WindowObject *> &out) {
  for (auto *child : w->children) {
    // A hidden child is skipped with its whole subtree, so a visible control inside a hidden one
    // is not reached by Tab.
    if (child->destroyed || !(child->style & WS_VISIBLE)) continue;
    out.push_back(child);
    collect(child, out);
  }
}

bool is_tab_stop(WindowObject *w) { return (w->style & WS_TABSTOP) && (w->style & WS_VISIBLE); }

void move_focus(WindowObject *dialog, bool backwards) {
  std::vector<WindowObject *> all;
  collect(dialog, all);
  std::vector<WindowObject *> stops;
  for (auto *w : all)
    if (is_tab_stop(w)) stops.push_back(w);
  if (stops.empty()) return;
  auto at = std::find(stops.begin(), stops.end(), state().focus);
  std::size_t i = at == stops.end() ? 0 : static_cast<std::size_t>(at - stops.begin());
  // If the focus is not on a stop, Tab starts at the first and Shift+Tab at the last. Otherwise
  // the index wraps: with three stops, going back from 0 gives (0 + 3 - 1) % 3 = 2. Adding the
  // size before subtracting keeps the unsigned value from passing below zero.
  std::size_t next = at == stops.end() ? (backwards ? stops.size() - 1 : 0)
                     : backwards       ? (i + stops.size() - 1) % stops.size()
                                       : (i + 1) % stops.size();
  set_focus(stops[next]);
}

}  // namespace

WindowObject *top_level_of(WindowObject *window) {
  while (window && window->parent) window = window->parent;
  return window;
}

Point origin_in_top(WindowObject *window) {
  Point p;
  // The loop ends before the top-level window's own rect is added, because that one is a screen
  // position while a child's rect is relative to its parent. A control at (10, 20) inside a child
  // at (5, 5) gives (15, 25).
  for (auto *w = window; w && w->parent; w = w->parent) {
    p.x += w->rect.left;
    p.y += w->rect.top;
  }
  return p;
}

bool register_class(const WindowClass &window_class) {
  for (const auto &c : state().classes)
    if (c.name == window_class.name) return false;
  state().classes.push_back(window_class);
  return true;
}

Hwnd create_window(std::uint32_t ex_style, std::string_view class_name, std::string_view text,
                   std::uint32_t style, int x, int y, int width, int height, Hwnd parent, int id) {
  if (!on_layer_thread()) return nullptr;
  WindowProc proc = builtin_proc(class_name);
  if (!proc || (parent && !alive(parent))) return nullptr;
  auto *w = new WindowObject;
  w->class_name = std::string(class_name);
  w->proc = proc;
  w->parent = parent;
  w->style = style;
  w->ex_style = ex_style;
  w->id = id;
  w->text = std::string(text);
  w->dpi = state().dpi;
  if (x == CW_USEDEFAULT) x = 0;
  if (y == CW_USEDEFAULT) y = 0;
  // X11 refuses a window of zero width or height, so each side is at least 1: x 10 with width 0
  // gives left 10 and right 11.
  w->rect = {x, y, x + std::max(width, 1), y + std::max(height, 1)};
  if (class_name == "EDIT") w->secret = std::make_unique<SecretUnits>(0x8000);
  state().windows.push_back(w);
  if (parent) {
    parent->children.push_back(w);
  } else {
    // Only a window without a parent gets an X window; children live inside the one of their
    // top-level window. If that fails, the entry just appended to the list is taken out again
    // before the object is deleted.
    create_x_window(w);
    if (!w->x_window) {
      state().windows.pop_back();
      delete w;
      return nullptr;
    }
  }
  invalidate(w);
  return w;
}

namespace {

// Children are freed before their parent. Focus, capture, hot, the window list and the posted
// queue all drop the window before the delete, so no shared state is left pointing at freed
// memory. The child lists are not edited during the walk, which would upset the loop;
// destroy_window detaches the root beforehand.
void destroy_tree(WindowObject *w) {
  for (auto *child : w->children) destroy_tree(child);
  auto &s = state();
  if (s.focus == w) {
    if (s.grabbing == w) grab_keyboard_for(w, false);
    s.focus = nullptr;
  }
  if (s.capture == w) s.capture = nullptr;
  if (s.hot == w) s.hot = nullptr;
  w->destroyed = true;
  if (w->secret) w->secret->clear();
  if (!w->parent) destroy_x_window(w);
  s.windows.erase(std::remove(s.windows.begin(), s.windows.end(), w), s.windows.end());
  std::erase_if(s.posted, [w](const Msg &m) { return m.window == w; });
  delete w;
}

}  // namespace

bool destroy_window(Hwnd window) {
  if (!alive(window) || !on_layer_thread()) return false;
  if (window->parent) {
    auto &siblings = window->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    invalidate(window->parent);
  }
  destroy_tree(window);
  return true;
}

bool is_window(Hwnd window) { return alive(window); }

LResult call_window_proc(WindowProc proc, Hwnd window, unsigned message, WParam w, LParam l) {
  return proc ? proc(window, message, w, l) : def_window_proc(window, message, w, l);
}

WindowProc set_window_proc(Hwnd window, WindowProc proc) {
  if (!alive(window)) return nullptr;
  WindowProc old = window->proc;
  window->proc = proc;
  return old;
}

void set_user_data(Hwnd window, std::intptr_t value) {
  if (alive(window)) window->user_data = value;
}
std::intptr_t user_data(Hwnd window) { return alive(window) ? window->user_data : 0; }
int control_id(Hwnd window) { return alive(window) ? window->id : 0; }
Hwnd parent_of(Hwnd window) { return alive(window) ? window->parent : nullptr; }
std::uint32_t style_of(Hwnd window) { return alive(window) ? window->style : 0; }

bool in_send_message_from_other_thread() { return false; }

LResult send_message(Hwnd window, unsigned message, WParam w, LParam l) {
  if (!alive(window) || !on_layer_thread()) return 0;
  // The procedure runs at once, nested in the caller, and its result is handed straight back.
  // post_message instead queues the message until get_message takes it out.
  return window->proc(window, message, w, l);
}

bool post_message(Hwnd window, unsigned message, WParam w, LParam l) {
  // A null window is accepted: get_message returns such a message to the loop, and
  // dispatch_message then ignores it.
  if ((window && !alive(window)) || !on_layer_thread()) return false;
  state().posted.push_back({window, message, w, l});
  return true;
}

void post_quit_message(int code) {
  state().quit = true;
  state().quit_code = code;
}

LResult def_window_proc(Hwnd window, unsigned message, WParam w, LParam l) {
  switch (message) {
    case WM_CLOSE:
      destroy_window(window);
      return 0;
    case WM_SETTEXT:
      window->text = reinterpret_cast<const char *>(l);
      invalidate(window);
      return 1;
    case WM_SETFONT:
      window->font = reinterpret_cast<Font>(w);
      if (l) invalidate(window);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    // An unhandled wheel message climbs from parent to parent until some procedure handles it or
    // the top-level window answers 0.
    case WM_MOUSEWHEEL:
      return window->parent ? send_message(window->parent, message, w, l) : 0;
    default:
      return 0;
  }
}

// Returns 1 for a message, 0 for quit and -1 once the display is lost. Posted messages come before
// quit, quit before X events, and painting waits until all of these are empty. Two messages posted
// before post_quit_message are therefore both delivered ahead of WM_QUIT.
int get_message(Msg *out) {
  auto &s = state();
  for (;;) {
    if (s.lost || !s.display) return -1;
    if (!s.posted.empty()) {
      *out = s.posted.front();
      s.posted.pop_front();
      return 1;
    }
    if (s.quit) {
      // The flag is cleared so that one quit request ends one loop and a later loop can run again.
      s.quit = false;
      *out = {nullptr, WM_QUIT, static_cast<WParam>(s.quit_code), 0};
      return 0;
    }
    if (XPending(s.display) > 0) {
      XEvent event;
      XNextEvent(s.display, &event);
      // The connection can break while the event is being read, so the flag is tested again before
      // the event is used.
      if (s.lost) return -1;
      handle_x_event(event);
      continue;
    }
    // Nothing queued: paint what is invalid, then wait for the display.
    bool painted = false;
    // The loop runs over a copy of the list and checks each entry again, so a window created or
    // destroyed during a repaint cannot upset it.
    for (auto *w : std::vector<WindowObject *>(s.windows))
      if (alive(w) && !w->parent && w->dirty && w->mapped) {
        repaint_top_level(w);
        painted = true;
      }
    // Painting may have queued new work, so everything is looked at again before sleeping.
    if (painted) continue;
    // Wait on the connection itself: a broken one shows as an error here,
    // never as a blocking read inside Xlib.
    XFlush(s.display);
    pollfd fd{ConnectionNumber(s.display), POLLIN, 0};
    // Events that Xlib has already read into its own queue would not wake poll, and this wait has
    // no time limit, so it is entered only when that queue is empty.
    if (XEventsQueued(s.display, QueuedAlready) == 0) ::poll(&fd, 1, -1);
    if (s.lost || XPending(s.display) < 0 || s.lost) return -1;
  }
}

void dispatch_message(const Msg &msg) {
  if (msg.window && alive(msg.window)) msg.window->proc(msg.window, msg.message, msg.w, msg.l);
}

bool is_dialog_message(Hwnd dialog, const Msg &msg) {
  if (!alive(dialog) || !msg.window || top_level_of(msg.window) != dialog) return false;
  auto *focused = state().focus;
  const bool on_button = focused && focused->class_name == "BUTTON";
  if (msg.message == WM_KEYDOWN) {
    if (msg.w == VK_TAB) {
      move_focus(dialog, key_down(VK_SHIFT));
      return true;
    }
    if ((msg.w == VK_RETURN || msg.w == VK_SPACE) && on_button) {
      send_message(focused, BM_CLICK);
      return true;
    }
    // Enter off a button clicks nothing: there is no default button.
    if (msg.w == VK_RETURN) return true;
    return false;
  }
  // The character that follows a handled key is swallowed too, or Tab would also be typed into an
  // edit control. A space is swallowed only on a button, so it can still be typed elsewhere.
  if (msg.message == WM_CHAR && (msg.w == '\t' || msg.w == '\r' || (msg.w == ' ' && on_button))) return true;
  return false;
}

bool set_window_text(Hwnd window, std::string_view text) {
  if (!alive(window)) return false;
  // A string_view need not end in a null, but WM_SETTEXT passes a C string. The copy supplies the
  // null and lives until the send returns.
  std::string copy(text);
  return send_message(window, WM_SETTEXT, 0, reinterpret_cast<LParam>(copy.c_str())) != 0;
}

std::string window_text(Hwnd window) {
  return alive(window) && !window->secret ? window->text : std::string();
}

int window_text_length(Hwnd window) {
  if (!alive(window)) return 0;
  return static_cast<int>(send_message(window, WM_GETTEXTLENGTH));
}

int window_text_utf16(Hwnd window, char16_t *buffer, int capacity) {
  if (!alive(window) || capacity <= 0) return 0;
  return static_cast<int>(
      send_message(window, WM_GETTEXT, static_cast<WParam>(capacity), reinterpret_cast<LParam>(buffer)));
}

Rect client_rect(Hwnd window) {
  if (!alive(window)) return {};
  return {0, 0, window->rect.width(), window->rect.height()};
}

Rect window_rect(Hwnd window) {
  if (!alive(window)) return {};
  Point p = client_to_screen(window, {0, 0});
  return {p.x, p.y, p.x + window->rect.width(), p.y + window->rect.height()};
}

Point client_to_screen(Hwnd window, Point p) {
  if (!alive(window)) return p;
  Point o = origin_in_top(window);
  auto *top = top_level_of(window);
  return {p.x + o.x + top->rect.left, p.y + o.y + top->rect.top};
}

Point screen_to_client(Hwnd window, Point p) {
  // Subtracts the window's own origin on the screen. With a top-level window at (100, 50) and a
  // child at (10, 20), screen point (115, 75) becomes (5, 5). For a dead window the origin comes
  // back as (0, 0), so the point is returned unchanged.
  Point zero = client_to_screen(window, {0, 0});
  return {p.x - zero.x, p.y - zero.y};
}

bool move_window(Hwnd window, int x, int y, int width, int height, bool) {
  return set_window_pos(window, x, y, width, height, true, true);
}

bool set_window_pos(Hwnd window, int x, int y, int width, int height, bool move, bool size) {
  if (!alive(window)) return false;
  Rect r = window->rect;
  // Moving keeps the old size and sizing then starts from the new corner: a rect from 0 to 50
  // given x 10 and width 80 becomes 10 to 60, then 10 to 90.
  if (move) r = {x, y, x + r.width(), y + r.height()};
  if (size) r.right = r.left + std::max(width, 1), r.bottom = r.top + std::max(height, 1);
  const bool resized = r.width() != window->rect.width() || r.height() != window->rect.height();
  window->rect = r;
  if (!window->parent) {
    XMoveResizeWindow(state().display, window->x_window, r.left, r.top, static_cast<unsigned>(r.width()),
                      static_cast<unsigned>(r.height()));
    XSizeHints hints{};
    hints.flags = PMinSize | PMaxSize | PPosition | USPosition;
    // Equal minimum and maximum sizes ask the window manager not to let the user resize the
    // window, so both must follow each change made here.
    hints.min_width = hints.max_width = r.width();
    hints.min_height = hints.max_height = r.height();
    hints.x = r.left;
    hints.y = r.top;
    XSetWMNormalHints(state().display, window->x_window, &hints);
  }
  invalidate(window);
  // Sent after the new rect is stored, so a handler that calls client_rect sees the new size. A
  // pure move sends nothing.
  if (resized) send_message(window, WM_SIZE, 0, make_point_lparam(r.width(), r.height()));
  return true;
}

void invalidate(Hwnd window) {
  // Only marks the top-level window dirty and draws nothing; get_message or update_window repaints
  // it later, so several calls cost one repaint.
  if (auto *top = top_level_of(window); alive(top)) top->dirty = true;
}

void update_window(Hwnd window) {
  auto *top = top_level_of(window);
  if (alive(top) && top->dirty && top->mapped) repaint_top_level(top);
}

Hwnd focus() { return state().focus; }

Hwnd set_focus(Hwnd window) {
  auto &s = state();
  WindowObject *old = s.focus;
  if (window && !alive(window)) return old;
  if (old == window) return old;
  // The new focus is stored before either message goes out, so a handler that asks focus() already
  // gets the new window.
  s.focus = window;
  if (old && alive(old)) {
    send_message(old, WM_KILLFOCUS, reinterpret_cast<WParam>(window));
    invalidate(old);
  }
  if (window) {
    send_message(window, WM_SETFOCUS, reinterpret_cast<WParam>(old));
    invalidate(window);
  }
  return old;
}

Hwnd set_capture(Hwnd window) {
  auto *old = state().capture;
  // A null or dead window leaves nobody with the capture. The change is stored before the old
  // holder is told.
  state().capture = alive(window) ? window : nullptr;
  if (old && old != window) send_message(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LParam>(window));
  return old;
}

bool release_capture() {
  auto *old = state().capture;
  state().capture = nullptr;
  if (old) send_message(old, WM_CAPTURECHANGED, 0, 0);
  return true;
}

bool key_down(unsigned vk) {
  const unsigned m = state().modifiers;
  if (vk == VK_SHIFT) return m & ShiftMask;
  if (vk == VK_CONTROL) return m & ControlMask;
  return false;
}

int dpi_for_window(Hwnd window) { return alive(window) ? top_level_of(window)->dpi : state().dpi; }

}  // namespace platform::gui
