#pragma once
// Xlib is reached through this header only: by the X11 layer's own sources,
// and by the GTK host's one X11 source, which includes it before <gdk/gdkx.h>.
// Xlib names a macro Status, which would hide our Status type; it is dropped
// here once, and Xlib's include guard keeps it from coming back in any source
// that follows, in a unity batch too.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status

#include <mutex>
#include <optional>
#include <vector>

namespace qm::platform {

// The process's one X connection, opened on first use under the trapping error
// handler (x11_error_trap.h). Every Xlib call on it happens while an
// X11Connection is held; display() is null when no display could be opened.
class X11Connection {
 public:
  X11Connection();
  Display* display() const { return display_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_;
};

// Runs body(display) while holding the connection; the display is null without one.
template <class F>
auto with_x11_connection(F&& body) {
  X11Connection connection;
  return body(connection.display());
}

// A connection of its own to the display named by DISPLAY, under the same
// error handler, or null. For a window that must live and die with its connection.
Display* x11_open_own_connection();

// The atom of a name, interned when new.
Atom x11_atom(Display* d, const char* name);

// The 32-bit items of a property of that type (AnyPropertyType: any), or empty.
std::vector<unsigned long> x11_property_items(Display* d, Window w, Atom property, Atom type);

// A format-32 property with its type, or nothing when the window has none.
struct X11Format32 {
  Atom type = None;
  std::vector<unsigned long> items;
};
std::optional<X11Format32> x11_read_format32(Display* d, Window w, Atom property);

}  // namespace qm::platform
