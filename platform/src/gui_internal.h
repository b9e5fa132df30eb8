#pragma once
// The window layer's private state: the window objects, the one display
// connection and the X helpers that the layer's files share.

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui.h"

namespace platform::gui {

struct FontObject {
  XftFont *xft = nullptr;
};

// The text of an edit that holds a secret: UTF-16 units in a locked block
// of fixed capacity, wiped when it is released.
struct SecretUnits {
  explicit SecretUnits(std::size_t capacity);
  ~SecretUnits();
  SecretUnits(const SecretUnits &) = delete;
  SecretUnits &operator=(const SecretUnits &) = delete;
  void clear();
  char16_t *data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool locked = false;
};

struct WindowObject {
  std::string class_name;
  WindowProc proc = nullptr;
  WindowObject *parent = nullptr;
  std::vector<WindowObject *> children;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  int id = 0;
  std::intptr_t user_data = 0;
  std::string text;
  Rect rect;  // client coordinates of the parent; screen for a top-level
  Font font = nullptr;
  bool destroyed = false;
  // Top-level only.
  ::Window x_window = 0;
  Pixmap back = 0;
  int back_width = 0;
  int back_height = 0;
  XIC input_context = nullptr;
  bool dirty = true;
  bool mapped = false;
  int dpi = 96;
  // Controls.
  bool pressed = false;
  std::unique_ptr<SecretUnits> secret;
  std::size_t caret = 0;
  std::size_t limit = 0x7FFE;
  int margin_left = 0;
  int margin_right = 0;
};

struct LayerState {
  Display *display = nullptr;
  int screen = 0;
  Visual *visual = nullptr;
  Colormap colormap = 0;
  XIM input_method = nullptr;
  std::thread::id thread;
  bool lost = false;
  int dpi = 96;
  unsigned modifiers = 0;
  std::vector<WindowClass> classes;
  std::vector<WindowObject *> windows;  // every live window, top-levels included
  std::deque<Msg> posted;
  bool quit = false;
  int quit_code = 0;
  WindowObject *focus = nullptr;
  WindowObject *capture = nullptr;
  WindowObject *hot = nullptr;
  WindowObject *grabbing = nullptr;
  Atom wm_protocols = 0, wm_delete = 0, clipboard = 0, utf8_string = 0, incr = 0, targets = 0, property = 0,
       net_wm_name = 0, resource_manager = 0, protected_mark = 0, theme_variant = 0;
};

LayerState &state();
bool on_layer_thread();
WindowObject *top_level_of(WindowObject *window);
// The window's client origin inside its top-level's client area.
Point origin_in_top(WindowObject *window);
unsigned long pixel_of(Color color);
XftColor xft_color(Color color);
int read_xft_dpi();
// Paints a top-level completely into its back buffer and shows it.
void repaint_top_level(WindowObject *top);
// Translates one X event into messages (sent or posted); false when it
// produced none.
void handle_x_event(XEvent &event);
void create_x_window(WindowObject *top);
void destroy_x_window(WindowObject *top);
void grab_keyboard_for(WindowObject *edit, bool grab);

// The built-in controls' procedures.
LResult button_proc(Hwnd window, unsigned message, WParam w, LParam l);
LResult edit_proc(Hwnd window, unsigned message, WParam w, LParam l);

// UTF-8 to UTF-16 for the layer's texts; a bad byte becomes U+FFFD.
std::u16string utf16_of(std::string_view utf8);

}  // namespace platform::gui
