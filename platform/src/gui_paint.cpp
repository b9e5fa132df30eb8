// Fonts, the drawing context and the double-buffered painting of a
// top-level window with its children.

#include <X11/Xft/Xft.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "gui_internal.h"

namespace platform::gui {

namespace {

// Fits an 8-bit value into a visual's colour mask. For the mask 0x07E0 the shift is 5 and the
// width 6, so 0xFF becomes 63 and then 0x07E0.
unsigned long channel(unsigned value, unsigned long mask) {
  // A zero mask has no set bit, so the loop below would never find its start.
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  int bits = 0;
  while ((mask >> (shift + bits)) & 1) ++bits;
  const unsigned long scaled =
      bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
  return (scaled << shift) & mask;
}

// Draws one window of the tree into the top-level's back buffer. Callers use that window's own
// client coordinates and origin_ is added to each; the clip is already in top-level coordinates.
class PixmapDc : public Dc {
 public:
  PixmapDc(WindowObject *top, Point origin, Rect clip) : origin_(origin), clip_(clip) {
    auto &s = state();
    drawable_ = top->back;
    gc_ = XCreateGC(s.display, drawable_, 0, nullptr);
    XRectangle r{static_cast<short>(clip.left), static_cast<short>(clip.top),
                 static_cast<unsigned short>(clip.width()), static_cast<unsigned short>(clip.height())};
    XSetClipRectangles(s.display, gc_, 0, 0, &r, 1, Unsorted);
    draw_ = XftDrawCreate(s.display, drawable_, s.visual, s.colormap);
    // Xft does not draw through gc_, so it needs the clip set separately; otherwise text could run
    // over neighbouring windows.
    if (draw_) XftDrawSetClipRectangles(draw_, 0, 0, &r, 1);
  }
  ~PixmapDc() override {
    if (draw_) XftDrawDestroy(draw_);
    XFreeGC(state().display, gc_);
  }

  void fill_rect(const Rect &rect, Color color) override {
    // A negative size cast to unsigned would become huge, so empty and inverted rects stop here.
    if (rect.width() <= 0 || rect.height() <= 0) return;
    XSetForeground(state().display, gc_, pixel_of(color));
    XFillRectangle(state().display, drawable_, gc_, rect.left + origin_.x, rect.top + origin_.y,
                   static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()));
  }

  // The outline is the full shape in one colour with a shape one pixel smaller on each side laid
  // over it. The corner is a diameter, so it shrinks by 2.
  void round_rect(const Rect &rect, int corner, Color fill, Color outline) override {
    fill_round(rect, corner, outline);
    fill_round({rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1}, std::max(corner - 2, 0), fill);
  }

  void focus_rect(const Rect &rect, Color color) override {
    auto *d = state().display;
    XSetForeground(d, gc_, pixel_of(color));
    XSetLineAttributes(d, gc_, 1, LineOnOffDash, CapButt, JoinMiter);
    // XDrawRectangle covers one pixel more than the given size in each direction, so a rect 10
    // wide is passed as 9.
    XDrawRectangle(d, drawable_, gc_, rect.left + origin_.x, rect.top + origin_.y,
                   static_cast<unsigned>(std::max(rect.width() - 1, 0)),
                   static_cast<unsigned>(std::max(rect.height() - 1, 0)));
    // The solid style is restored so that the dashes don't carry over to later lines drawn with
    // this gc_.
    XSetLineAttributes(d, gc_, 1, LineSolid, CapButt, JoinMiter);
  }

  // Of the flags only DT_CENTER and DT_VCENTER have an effect here. Text is not cut to `rect`,
  // only to the window's clip.
  void draw_text(std::string_view text, const Rect &rect, Font font, Color color, unsigned flags) override {
    if (!draw_ || !font || !font->xft || text.empty()) return;
    Size size = text_extent(text, font);
    int x = rect.left;
    if (flags & DT_CENTER) x += (rect.width() - size.cx) / 2;
    const int height = font->xft->ascent + font->xft->descent;
    int y = (flags & DT_VCENTER) ? rect.top + (rect.height() - height) / 2 : rect.top;
    XftColor c = xft_color(color);
    // Xft places text by its baseline, hence the added ascent. In a rect 22 high, an ascent of 14
    // and a descent of 4 put the top at 2 and the baseline at 16.
    XftDrawStringUtf8(draw_, &c, font->xft, x + origin_.x, y + origin_.y + font->xft->ascent,
                      reinterpret_cast<const FcChar8 *>(text.data()), static_cast<int>(text.size()));
  }

  Size text_extent(std::string_view text, Font font) override { return gui::text_extent(text, font); }

 private:
  void fill_round(const Rect &rect, int d, Color color) {
    auto *disp = state().display;
    const int w = rect.width(), h = rect.height();
    if (w <= 0 || h <= 0) return;
    // Limiting the diameter to the shorter side keeps the arcs inside the rect; a square with a
    // large d becomes a circle.
    d = std::min({d, w, h});
    XSetForeground(disp, gc_, pixel_of(color));
    const int x = rect.left + origin_.x, y = rect.top + origin_.y, r = d / 2;
    if (d < 2) {
      XFillRectangle(disp, drawable_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      return;
    }
    const auto u = [](int v) { return static_cast<unsigned>(std::max(v, 0)); };
    // Two crossing bars fill everything but the corners, and four quarter discs fill those.
    XFillRectangle(disp, drawable_, gc_, x + r, y, u(w - 2 * r), u(h));
    XFillRectangle(disp, drawable_, gc_, x, y + r, u(w), u(h - 2 * r));
    // Angles are in 1/64 degree, counterclockwise from three o'clock, so a start of 90 * 64 is the
    // top left quarter.
    XFillArc(disp, drawable_, gc_, x, y, u(d), u(d), 90 * 64, 90 * 64);
    XFillArc(disp, drawable_, gc_, x + w - d, y, u(d), u(d), 0, 90 * 64);
    XFillArc(disp, drawable_, gc_, x, y + h - d, u(d), u(d), 180 * 64, 90 * 64);
    XFillArc(disp, drawable_, gc_, x + w - d, y + h - d, u(d), u(d), 270 * 64, 90 * 64);
  }

  Drawable drawable_ = 0;
  GC gc_ = nullptr;
  XftDraw *draw_ = nullptr;
  Point origin_;
  Rect clip_;
};

Rect intersect(const Rect &a, const Rect &b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  // Rects that don't meet give a size of zero, never a negative one, which paint_tree takes as
  // nothing to draw.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// A parent paints before its children and siblings paint in list order, so later ones end up on
// top, as hit() assumes. An empty clip skips the whole subtree.
void paint_tree(WindowObject *top, WindowObject *w, Point origin, Rect clip) {
  if (clip.width() <= 0 || clip.height() <= 0) return;
  {
    // The inner block ends the context before any child is painted, so only one exists at a time.
    PixmapDc dc(top, origin, clip);
    w->proc(w, WM_PAINT, reinterpret_cast<WParam>(static_cast<Dc *>(&dc)), 0);
  }
  // The copy keeps the loop valid should a procedure change the list of children while painting.
  for (auto *child : std::vector<WindowObject *>(w->children)) {
    if (child->destroyed || !(child->style & WS_VISIBLE)) continue;
    Point o{origin.x + child->rect.left, origin.y + child->rect.top};
    Rect area{o.x, o.y, o.x + child->rect.width(), o.y + child->rect.height()};
    paint_tree(top, child, o, intersect(clip, area));
  }
}

}  // namespace

// A Color holds red in its lowest byte, then green, then blue; the visual's masks decide where
// each lands in the pixel.
unsigned long pixel_of(Color color) {
  Visual *v = state().visual;
  return channel(color & 0xFF, v->red_mask) | channel((color >> 8) & 0xFF, v->green_mask) |
         channel((color >> 16) & 0xFF, v->blue_mask);
}

XftColor xft_color(Color color) {
  XftColor c{};
  c.pixel = pixel_of(color);
  // Multiplying by 0x101 repeats the byte, so 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
  c.color.red = static_cast<unsigned short>((color & 0xFF) * 0x101);
  c.color.green = static_cast<unsigned short>(((color >> 8) & 0xFF) * 0x101);
  c.color.blue = static_cast<unsigned short>(((color >> 16) & 0xFF) * 0x101);
  c.color.alpha = 0xFFFF;
  return c;
}

// The result is never null, but its xft may be, without a display or when the face can't be
// opened. draw_text then draws nothing and text_extent estimates. The caller owns the font and
// returns it through delete_font.
Font create_font(int height, int weight, FontFace face) {
  auto *font = new FontObject;
  auto &s = state();
  if (!s.display || s.lost) return font;
  // The faces this system ships with: DejaVu Sans for Latin text, Noto Sans
  // CJK for text with Chinese characters (it also holds Latin glyphs).
  const char *family = face == FontFace::kCjk ? "Noto Sans CJK SC" : "DejaVu Sans";
  const int fc_weight = weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
  font->xft = XftFontOpen(s.display, s.screen, XFT_FAMILY, XftTypeString, family, XFT_PIXEL_SIZE,
                          XftTypeDouble, static_cast<double>(std::max(height, 1)), XFT_WEIGHT, XftTypeInteger,
                          fc_weight, XFT_ANTIALIAS, XftTypeBool, True, nullptr);
  return font;
}

void delete_font(Font font) {
  if (!font) return;
  // On a lost connection only the wrapper is deleted.
  if (font->xft && state().display && !state().lost) XftFontClose(state().display, font->xft);
  delete font;
}

Size text_extent(std::string_view text, Font font) {
  if (text.empty()) return {0, font && font->xft ? font->xft->ascent + font->xft->descent : 0};
  // Without a usable font the size is a guess of 8 pixels a byte and 16 high, so layout still gets
  // plausible numbers.
  if (!font || !font->xft || state().lost) return {static_cast<int>(text.size()) * 8, 16};
  XGlyphInfo info{};
  XftTextExtentsUtf8(state().display, font->xft, reinterpret_cast<const FcChar8 *>(text.data()),
                     static_cast<int>(text.size()), &info);
  // xOff is the advance, not the inked width, so trailing spaces count.
  return {info.xOff, font->xft->ascent + font->xft->descent};
}

void repaint_top_level(WindowObject *top) {
  auto &s = state();
  // The mark is cleared before painting, so one set by a procedure during the paint survives for
  // the next round.
  top->dirty = false;
  if (s.lost) return;
  // X refuses a pixmap with a zero side.
  const int w = std::max(top->rect.width(), 1), h = std::max(top->rect.height(), 1);
  // The back buffer is kept between repaints and replaced only when the size changes.
  if (!top->back || top->back_width != w || top->back_height != h) {
    if (top->back) XFreePixmap(s.display, top->back);
    top->back = XCreatePixmap(s.display, top->x_window, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              static_cast<unsigned>(DefaultDepth(s.display, s.screen)));
    top->back_width = w;
    top->back_height = h;
  }
  paint_tree(top, top, {0, 0}, {0, 0, w, h});
  GC gc = XCreateGC(s.display, top->x_window, 0, nullptr);
  // The window receives the finished picture in one copy, so half-painted states don't show.
  XCopyArea(s.display, top->back, top->x_window, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
            0, 0);
  XFreeGC(s.display, gc);
  XFlush(s.display);
}

}  // namespace platform::gui
