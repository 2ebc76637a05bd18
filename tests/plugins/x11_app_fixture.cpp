// A small X11 app for the app-window tests: a main window that answers the
// window manager's pings, with a child control, and in "modal" mode a modal
// dialog transient for it. Prints "main <id> child <id> [dialog <id>]" once
// mapped, then runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <cstdio>
#include <cstring>

namespace {

Window make_window(Display* d, const char* title, int w, int h) {
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0xffffff);
  XStoreName(d, win, title);
  Atom protocols[] = {XInternAtom(d, "WM_DELETE_WINDOW", False), XInternAtom(d, "_NET_WM_PING", False)};
  XSetWMProtocols(d, win, protocols, 2);
  return win;
}

void set_atom(Display* d, Window w, const char* property, const char* value) {
  Atom a = XInternAtom(d, value, False);
  XChangeProperty(d, w, XInternAtom(d, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&a), 1);
}

// Waits up to eight seconds for the window manager to take both windows (it
// reparents each into a frame); `second` may be None.
void wait_reparented(Display* d, Window first, Window second) {
  bool first_taken = false, second_taken = second == None;
  for (int i = 0; i < 160 && !(first_taken && second_taken); ++i) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ReparentNotify) continue;
      first_taken = first_taken || e.xreparent.window == first;
      second_taken = second_taken || e.xreparent.window == second;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool modal = argc > 1 && std::strcmp(argv[1], "modal") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  Window main_window = make_window(d, "Fixture Main", 500, 400);
  Window child = XCreateSimpleWindow(d, main_window, 10, 10, 50, 20, 0, 0, 0xcccccc);
  XMapWindow(d, child);
  Window dialog = None;
  if (modal) {
    dialog = make_window(d, "Fixture Question", 200, 100);
    XSetTransientForHint(d, dialog, main_window);
    set_atom(d, dialog, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG");
    XSelectInput(d, dialog, StructureNotifyMask);
  }
  XSelectInput(d, main_window, StructureNotifyMask);
  // The tests start the window manager first, so one map is enough. Mapping
  // again after an unmap can race the manager's release of the window and
  // leave it mapped but unmanaged.
  XMapWindow(d, main_window);
  if (modal) {
    set_atom(d, dialog, "_NET_WM_STATE", "_NET_WM_STATE_MODAL");
    XMapWindow(d, dialog);
  }
  wait_reparented(d, main_window, dialog);
  if (modal) {
    // A manager that adopted the window while starting may have dropped the
    // state it found: ask for it the way a mapped window does.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = dialog;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MODAL", False));
    e.xclient.data.l[3] = 1;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
  }
  XSync(d, False);
  if (modal) std::printf("main %lu child %lu dialog %lu\n", main_window, child, dialog);
  else std::printf("main %lu child %lu\n", main_window, child);
  std::fflush(stdout);
  Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == wm_protocols &&
        static_cast<Atom>(e.xclient.data.l[0]) == ping) {
      e.xclient.window = DefaultRootWindow(d);
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
      XFlush(d);
    }
  }
}
