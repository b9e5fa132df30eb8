// Reading the clipboard's text: the CLIPBOARD selection converted to
// UTF8_STRING (else STRING), whole or in INCR chunks, within a time limit
// and a size cap. Other events that arrive meanwhile stay queued.

#include <X11/Xatom.h>
#include <poll.h>
#include <sodium.h>

#include <chrono>

#include "gui_internal.h"

namespace platform::gui {

namespace {

using Clock = std::chrono::steady_clock;

struct Wanted {
  ::Window window;
  Atom property;
  bool incr_chunk;
  Atom target = None;
};

Bool matches(Display *, XEvent *event, XPointer arg) {
  const auto *wanted = reinterpret_cast<const Wanted *>(arg);
  // An answer to an earlier request that timed out is not this one's.
  if (!wanted->incr_chunk)
    return event->type == SelectionNotify && event->xselection.requestor == wanted->window &&
           event->xselection.target == wanted->target;
  return event->type == PropertyNotify && event->xproperty.window == wanted->window &&
         event->xproperty.atom == wanted->property && event->xproperty.state == PropertyNewValue;
}

// Waits for the event until the deadline; false on time-out or a lost display.
bool wait_for(Wanted wanted, XEvent *out, Clock::time_point deadline) {
  auto &s = state();
  for (;;) {
    if (s.lost) return false;
    if (XCheckIfEvent(s.display, out, matches, reinterpret_cast<XPointer>(&wanted))) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(s.display), POLLIN, 0};
    XFlush(s.display);
    ::poll(&fd, 1, static_cast<int>(left));
    XEventsQueued(s.display, QueuedAfterReading);
  }
}

void append_secretly(std::string *out, const unsigned char *data, std::size_t n, bool latin1) {
  std::string grown;
  grown.reserve(out->size() + (latin1 ? 2 * n : n));
  grown = *out;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = data[i];
    if (!latin1 || c < 0x80) {
      grown.push_back(static_cast<char>(c));
    } else {
      grown.push_back(static_cast<char>(0xC0 | (c >> 6)));
      grown.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  sodium_memzero(out->data(), out->size());
  out->swap(grown);
}

bool property_exists(::Window window) {
  auto &s = state();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const bool read = XGetWindowProperty(s.display, window, s.property, 0, 0, False, AnyPropertyType, &type,
                                       &format, &count, &after, &data) == Success;
  if (data) XFree(data);
  return read && type != None;
}

// Reads and deletes the property; kTooLarge when the text would pass the cap.
ClipboardError take_property(::Window window, std::string *out, std::size_t max_bytes, bool *incr,
                             bool *empty) {
  auto &s = state();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(s.display, window, s.property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return ClipboardError::kRead;
  if (data) XFree(data);
  if (type == s.incr) {
    *incr = true;
    XDeleteProperty(s.display, window, s.property);
    return ClipboardError::kNone;
  }
  if (type == None) return ClipboardError::kNoText;
  if (out->size() + after > max_bytes) {
    XDeleteProperty(s.display, window, s.property);
    return ClipboardError::kTooLarge;
  }
  if (XGetWindowProperty(s.display, window, s.property, 0, static_cast<long>((after + 3) / 4), True,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success)
    return ClipboardError::kRead;
  ClipboardError result = ClipboardError::kNone;
  // Owners answer with the type of what they hold, whichever was asked for.
  if (type != s.utf8_string && type != XA_STRING) {
    result = ClipboardError::kNoText;
  } else if (format != 8) {
    result = ClipboardError::kRead;
  } else {
    *empty = count == 0;
    append_secretly(out, data, count, type == XA_STRING);
    if (out->size() > max_bytes) result = ClipboardError::kTooLarge;
  }
  if (data) {
    sodium_memzero(data, count);
    XFree(data);
  }
  return result;
}

ClipboardError convert(::Window window, Atom target, std::string *out, std::size_t max_bytes,
                       Clock::time_point deadline) {
  auto &s = state();
  XEvent event;
  // Late answers to earlier requests would be taken for this one's.
  while (XCheckTypedWindowEvent(s.display, window, SelectionNotify, &event)) {
  }
  XDeleteProperty(s.display, window, s.property);
  XConvertSelection(s.display, s.clipboard, target, s.property, window, CurrentTime);
  if (!wait_for({window, s.property, false, target}, &event, deadline)) return ClipboardError::kRead;
  if (event.xselection.property == None) return ClipboardError::kNoText;
  bool incr = false, empty = false;
  ClipboardError first = take_property(window, out, max_bytes, &incr, &empty);
  if (first != ClipboardError::kNone || !incr) return first;
  // INCR: each new value of the property is the next chunk; an empty one ends it.
  for (;;) {
    if (!wait_for({window, s.property, true}, &event, deadline)) return ClipboardError::kRead;
    // The notice of the INCR property itself may still be queued: a
    // property already taken is no chunk yet.
    if (!property_exists(window)) continue;
    bool again = false;
    ClipboardError chunk = take_property(window, out, max_bytes, &again, &empty);
    if (chunk != ClipboardError::kNone)
      return chunk == ClipboardError::kNoText ? ClipboardError::kRead : chunk;
    if (empty) return ClipboardError::kNone;
  }
}

}  // namespace

ClipboardError read_clipboard_text(Hwnd owner, std::string *out, std::size_t max_bytes, int time_limit_ms) {
  auto &s = state();
  sodium_memzero(out->data(), out->size());
  out->clear();
  WindowObject *top = owner ? top_level_of(owner) : nullptr;
  if (!on_layer_thread() || s.lost || !top || !top->x_window) return ClipboardError::kOpen;
  if (XGetSelectionOwner(s.display, s.clipboard) == None) return ClipboardError::kNoText;
  const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
  ClipboardError result = convert(top->x_window, s.utf8_string, out, max_bytes, deadline);
  if (result == ClipboardError::kNoText) {
    sodium_memzero(out->data(), out->size());
    out->clear();
    result = convert(top->x_window, XA_STRING, out, max_bytes, deadline);
  }
  if (result != ClipboardError::kNone) {
    sodium_memzero(out->data(), out->size());
    out->clear();
  }
  return result;
}

}  // namespace platform::gui
