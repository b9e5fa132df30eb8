#pragma once
// The window layer: a small subset of the Win32 windowing model (classes
// and window procedures, messages sent and posted, one message loop per
// thread, child controls, invalidation and double-buffered painting, fonts,
// the clipboard's text and the modal message box), drawn on X11 with Xlib,
// Xft and fontconfig. Nothing of X leaks through this header.
//
// What X11 cannot give: no window can be excluded from screen capture, and
// any client of the same display may read the screen and watch input. The
// layer marks protected windows, ignores input that other programs send
// (send_event), and grabs the keyboard while a secret edit has the focus.
//
// Threads: every call is made on the thread that opened the display. A
// message sent from another thread is not delivered; it is answered 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::gui {

struct WindowObject;
using Hwnd = WindowObject *;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WindowProc = LResult (*)(Hwnd, unsigned message, WParam, LParam);

// Colours as COLORREF: red in the low byte.
using Color = std::uint32_t;
constexpr Color rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }

struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int cx = 0;
  int cy = 0;
};
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  friend bool operator==(const Rect &, const Rect &) = default;
};

// Messages, with their Windows numbers.
inline constexpr unsigned WM_SIZE = 0x0005, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_SETTEXT = 0x000C,
                          WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F,
                          WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SETFONT = 0x0030,
                          WM_DRAWITEM = 0x002B, WM_GETOBJECT = 0x003D, WM_KEYDOWN = 0x0100, WM_CHAR = 0x0102,
                          WM_COMMAND = 0x0111, WM_VSCROLL = 0x0115, WM_CTLCOLOREDIT = 0x0133,
                          WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202,
                          WM_MOUSEWHEEL = 0x020A, WM_CAPTURECHANGED = 0x0215, WM_MOUSELEAVE = 0x02A3,
                          WM_DPICHANGED = 0x02E0, WM_CUT = 0x0300, WM_COPY = 0x0301, WM_PASTE = 0x0302,
                          WM_USER = 0x0400;
inline constexpr unsigned BM_CLICK = 0x00F5, BM_SETSTYLE = 0x00F4, EM_LIMITTEXT = 0x00C5,
                          EM_SETMARGINS = 0x00D3;
inline constexpr unsigned SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3, SB_TOP = 6,
                          SB_BOTTOM = 7;
inline constexpr unsigned VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11,
                          VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23,
                          VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
                          VK_DELETE = 0x2E;
inline constexpr unsigned ODS_SELECTED = 0x0001, ODS_FOCUS = 0x0010;
inline constexpr unsigned EC_LEFTMARGIN = 1, EC_RIGHTMARGIN = 2;

// Styles.
inline constexpr std::uint32_t WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_TABSTOP = 0x00010000,
                               WS_CAPTION = 0x00C00000, WS_SYSMENU = 0x00080000, WS_CLIPCHILDREN = 0x02000000;
inline constexpr std::uint32_t WS_EX_CONTROLPARENT = 0x00010000;
inline constexpr std::uint32_t BS_OWNERDRAW = 0x0000000B, ES_PASSWORD = 0x0020, ES_AUTOHSCROLL = 0x0080;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

inline std::uint16_t loword(std::uintptr_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }
inline std::uint16_t hiword(std::uintptr_t v) { return static_cast<std::uint16_t>((v >> 16) & 0xFFFF); }
// Signed coordinates packed as in a mouse message's lParam.
inline LParam make_point_lparam(int x, int y) {
  return static_cast<LParam>(static_cast<std::uint16_t>(x) |
                             (static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16));
}
inline Point point_of(LParam v) {
  return {static_cast<std::int16_t>(v & 0xFFFF), static_cast<std::int16_t>((v >> 16) & 0xFFFF)};
}

// A font handle; created for one pixel height, weight and face.
struct FontObject;
using Font = FontObject *;
enum class FontFace { kLatin, kCjk };
// `height` is the character height in pixels (a Windows negative height).
Font create_font(int height, int weight, FontFace face);
void delete_font(Font font);

// Drawing on a window's part of its top-level back buffer, in the window's
// client coordinates, clipped to the window.
class Dc {
 public:
  virtual ~Dc() = default;
  virtual void fill_rect(const Rect &rect, Color color) = 0;
  // A filled rectangle with rounded corners (the corner ellipse `corner` wide)
  // and a one-pixel outline.
  virtual void round_rect(const Rect &rect, int corner, Color fill, Color outline) = 0;
  virtual void focus_rect(const Rect &rect, Color color) = 0;
  // DT_* flags below; the text is UTF-8.
  virtual void draw_text(std::string_view text, const Rect &rect, Font font, Color color, unsigned flags) = 0;
  virtual Size text_extent(std::string_view text, Font font) = 0;
};
inline constexpr unsigned DT_CENTER = 0x1, DT_VCENTER = 0x4, DT_SINGLELINE = 0x20, DT_NOPREFIX = 0x800;
// Measuring outside painting (the layout measures before anything is drawn).
Size text_extent(std::string_view text, Font font);

// Owner drawing of a BS_OWNERDRAW button, sent to its parent as WM_DRAWITEM
// with a pointer to this in lParam.
struct DrawItem {
  int id = 0;
  Hwnd item = nullptr;
  Dc *dc = nullptr;
  Rect rect;
  unsigned state = 0;  // ODS_*
};

// WM_CTLCOLOREDIT: the parent fills this (lParam) and returns non-zero.
struct EditColors {
  Color text = 0;
  Color background = 0xFFFFFF;
};

// Opens the display named by DISPLAY once per process; false when there is
// none or it refuses the connection.
bool open_display();
// True once the connection to the display broke; the loop then ends.
bool display_lost();
void close_display();

struct WindowClass {
  std::string name;
  WindowProc proc = nullptr;
};
// Registering a name twice keeps the first registration and returns false.
bool register_class(const WindowClass &window_class);

// Built-in classes: "BUTTON" (push button; BS_OWNERDRAW asks its parent to
// draw it) and "EDIT" (ES_PASSWORD only: a secret edit that keeps its UTF-16
// units in locked memory wiped on every change, shows bullets, and offers no
// copy, cut or drag; Ctrl+V pastes the clipboard's text).
Hwnd create_window(std::uint32_t ex_style, std::string_view class_name, std::string_view text,
                   std::uint32_t style, int x, int y, int width, int height, Hwnd parent, int id);
bool destroy_window(Hwnd window);
bool is_window(Hwnd window);

LResult def_window_proc(Hwnd window, unsigned message, WParam w, LParam l);
LResult call_window_proc(WindowProc proc, Hwnd window, unsigned message, WParam w, LParam l);
// SetWindowLongPtr(GWLP_WNDPROC): returns the previous procedure.
WindowProc set_window_proc(Hwnd window, WindowProc proc);
void set_user_data(Hwnd window, std::intptr_t value);
std::intptr_t user_data(Hwnd window);
int control_id(Hwnd window);
Hwnd parent_of(Hwnd window);
std::uint32_t style_of(Hwnd window);

LResult send_message(Hwnd window, unsigned message, WParam w = 0, LParam l = 0);
bool post_message(Hwnd window, unsigned message, WParam w = 0, LParam l = 0);
// True while the procedure runs for a message sent from another thread
// (this layer delivers none, so it is never true; kept for the edit guard).
bool in_send_message_from_other_thread();

struct Msg {
  Hwnd window = nullptr;
  unsigned message = 0;
  WParam w = 0;
  LParam l = 0;
};
// Waits for the next message; 0 for WM_QUIT, -1 when the display is lost.
int get_message(Msg *out);
void dispatch_message(const Msg &msg);
// Tab and Shift+Tab move the focus among the dialog's WS_TABSTOP controls;
// Space or Enter on a focused button clicks that button. Enter anywhere
// else does nothing (there is no default button). True when handled.
bool is_dialog_message(Hwnd dialog, const Msg &msg);
void post_quit_message(int code);

// Window text in UTF-8 (an edit's secret text is read only through
// WM_GETTEXT, as UTF-16 units).
bool set_window_text(Hwnd window, std::string_view text);
std::string window_text(Hwnd window);
int window_text_length(Hwnd window);  // in UTF-16 units
// GetWindowTextW: copies at most `capacity` − 1 units and a NUL.
int window_text_utf16(Hwnd window, char16_t *buffer, int capacity);

// Geometry. A top-level window's rectangle is its client area on the screen
// (the window manager adds its frame outside it).
Rect client_rect(Hwnd window);
Rect window_rect(Hwnd window);  // screen coordinates
bool set_window_pos(Hwnd window, int x, int y, int width, int height, bool move, bool size);
bool move_window(Hwnd window, int x, int y, int width, int height, bool repaint);
Point client_to_screen(Hwnd window, Point p);
Point screen_to_client(Hwnd window, Point p);
Point cursor_pos();
void invalidate(Hwnd window);
void update_window(Hwnd window);
bool show_window(Hwnd window);

Hwnd focus();
Hwnd set_focus(Hwnd window);
Hwnd set_capture(Hwnd window);
bool release_capture();
bool key_down(unsigned vk);  // the modifier state of the last key or button event

// Xft.dpi of the display (96 when unset); a change arrives as WM_DPICHANGED.
int dpi_for_window(Hwnd window);
// The usable area of the monitor nearest to the point (panels and docks left out).
Rect work_area_near(Point p);
// SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE). X11 cannot exclude a
// window from capture: this marks a top-level window as protected
// (_VARKO_EXCLUDE_FROM_CAPTURE), for compositors and tools that honour the
// mark, and then fails with ERROR_NOT_SUPPORTED, since the window is not
// kept out of any capture. ERROR_INVALID_WINDOW_HANDLE when there is no
// top-level window to mark.
bool set_display_affinity_exclude(Hwnd window);
// The dark or light frame, where the window manager honours it.
void set_dark_frame(Hwnd window, bool dark);

// The clipboard's text (UTF8_STRING, else STRING as Latin-1), bounded in
// time and size. Distinct failures, as the program above tells them apart.
enum class ClipboardError { kNone, kOpen, kNoText, kTooLarge, kRead };
ClipboardError read_clipboard_text(Hwnd owner, std::string *out, std::size_t max_bytes,
                                   int time_limit_ms = 2000);

// The modal message box. Without a display it shows nothing and answers
// Cancel (No for Yes/No).
enum class BoxButtons { kOk, kOkCancel, kYesNo };
enum class BoxIcon { kError, kWarning, kQuestion, kInformation };
enum class BoxAnswer { kOk, kCancel, kYes, kNo };
BoxAnswer message_box(Hwnd owner, std::string_view text, std::string_view caption, BoxButtons buttons,
                      BoxIcon icon);

}  // namespace platform::gui
