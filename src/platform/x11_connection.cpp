/*
 * Opens one shared X display on first use, hands it out under a process-wide mutex, and copies
 * window properties into vectors so that callers free no Xlib memory. The functions taking a
 * Display do no locking, so a caller using the shared one must hold an X11Connection around them.
 */
#include "platform/x11_connection.h"

#include "platform/x11_error_trap.h"

namespace qm::platform {
namespace {

std::mutex process_display_mutex;
Display* process_display = nullptr;
bool process_display_tried = false;

}  // namespace

// The mutex is locked before the flags are read and is not recursive, so one thread must not hold
// two of these. A failed open is final: later holders get null without another try.
X11Connection::X11Connection() : lock_(process_display_mutex) {
  if (!process_display_tried) {
    process_display_tried = true;
    process_display = x11_open_own_connection();
  }
  display_ = process_display;
}

Display* x11_open_own_connection() {
  Display* d = XOpenDisplay(nullptr);
  if (d) x11_install_error_handler();
  return d;
}

Atom x11_atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::optional<X11Format32> x11_read_format32(Display* d, Window w, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &actual, &format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<X11Format32> out;
  if (actual != None && format == 32 && data) {
    // Xlib hands out format-32 items as C longs, 8 bytes each on 64-bit Linux, so they cannot be
    // read as uint32_t.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out = X11Format32{actual, std::vector<unsigned long>(items, items + count)};
  }
  if (data) XFree(data);
  return out;
}

std::vector<unsigned long> x11_property_items(Display* d, Window w, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

}  // namespace qm::platform
