#include "platform/x11_main_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib names a macro Status, which would hide our Status type.
#undef Status

#include "platform/x11_error_trap.h"

namespace qm::platform {

Result<std::unique_ptr<X11MainWindow>> X11MainWindow::open(const std::string& title, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  x11_install_error_handler();
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XClassHint class_hint{const_cast<char*>("quillmere"), const_cast<char*>("Quillmere")};
  XSetClassHint(d, w, &class_hint);
  // Without WM_DELETE_WINDOW a window manager's close would kill our connection.
  Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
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
  Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, w, wm_state, 0, 2, False, wm_state, &actual, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (format == 32 && count >= 1) out.iconified = reinterpret_cast<unsigned long*>(data)[0] == IconicState;
    XFree(data);
  }
  if (int code = trap.sync()) return fail(trap.message(code));
  return out;
}

}  // namespace qm::platform
