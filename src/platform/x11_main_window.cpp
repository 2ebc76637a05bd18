#include "platform/x11_main_window.h"

#include "platform/x11_connection.h"
#include "platform/x11_error_trap.h"

namespace qm::platform {

Result<std::unique_ptr<X11MainWindow>> X11MainWindow::open(const std::string& title, int width, int height) {
  // A connection of its own: closing it takes the window with it, and the
  // events drained below are only this window's.
  Display* d = x11_open_own_connection();
  if (!d) return fail("cannot open the X display");
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, x11_atom(d, "_NET_WM_NAME"), x11_atom(d, "UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XClassHint class_hint{const_cast<char*>("quillmere"), const_cast<char*>("Quillmere")};
  XSetClassHint(d, w, &class_hint);
  // Without WM_DELETE_WINDOW a window manager's close would kill our connection.
  Atom delete_window = x11_atom(d, "WM_DELETE_WINDOW");
  XSetWMProtocols(d, w, &delete_window, 1);
  XMapWindow(d, w);
  XFlush(d);
  return std::unique_ptr<X11MainWindow>(new X11MainWindow(d, w));
}

X11MainWindow::~X11MainWindow() {
  XDestroyWindow(display_, static_cast<Window>(window_));
  XCloseDisplay(display_);
}

Result<X11MainWindow::Facts> X11MainWindow::facts() {
  // Nothing is selected, so only client messages (a close asked for) come in; they are dropped.
  while (XPending(display_) > 0) {
    XEvent ev;
    XNextEvent(display_, &ev);
  }
  X11ErrorTrap trap(display_);
  Window w = static_cast<Window>(window_);
  Facts out;
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  out.client_x = x;
  out.client_y = y;
  Atom wm_state = x11_atom(display_, "WM_STATE");
  auto state = x11_property_items(display_, w, wm_state, wm_state);
  out.iconified = !state.empty() && state[0] == IconicState;
  if (int code = trap.sync()) return fail(trap.message(code));
  return out;
}

}  // namespace qm::platform
