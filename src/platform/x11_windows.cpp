#include "platform/x11_windows.h"
#include "platform/x11_properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <mutex>

namespace qm::platform {
namespace {

std::mutex display_mutex;  // the one connection; Xlib calls happen under it
Display* shared_display = nullptr;
bool open_tried = false;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* display_locked() {
  if (!open_tried) {
    open_tried = true;
    shared_display = XOpenDisplay(nullptr);
    if (shared_display) XSetErrorHandler(ignore_x_error);
  }
  return shared_display;
}

std::string text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

std::optional<uint32_t> client_pid(Display* d, Window w) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<uint32_t> pid;
  for (long i = 0; i < count && !pid; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    pid_t p = XResGetClientPid(&values[i]);
    if (p > 0) pid = static_cast<uint32_t>(p);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

}  // namespace

bool x11_available() {
  std::lock_guard lock(display_mutex);
  return display_locked() != nullptr;
}

std::vector<XWindowFacts> x11_client_windows() {
  std::lock_guard lock(display_mutex);
  Display* d = display_locked();
  if (!d) return {};
  Window root = DefaultRootWindow(d);
  auto stacking = x11_property_items(d, root, x11_atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  std::reverse(stacking.begin(), stacking.end());  // the property lists bottom to top
  Atom wm_state = x11_atom(d, "WM_STATE");
  Atom net_name = x11_atom(d, "_NET_WM_NAME");
  Atom utf8 = x11_atom(d, "UTF8_STRING");
  std::vector<XWindowFacts> out;
  for (unsigned long id : stacking) {
    Window w = static_cast<Window>(id);
    XWindowFacts f;
    f.id = id;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) continue;  // gone
    f.width = attrs.width;
    f.height = attrs.height;
    auto state = x11_property_items(d, w, wm_state, wm_state);
    f.visible = !state.empty() && (state[0] == NormalState || state[0] == IconicState);
    Window owner = None;
    if (XGetTransientForHint(d, w, &owner) && owner != None) f.owner = owner;
    f.title = text_property(d, w, net_name, utf8);
    if (f.title.empty()) f.title = text_property(d, w, XA_WM_NAME, AnyPropertyType);
    f.pid = client_pid(d, w);
    out.push_back(std::move(f));
  }
  XSync(d, False);
  return out;
}

void with_x11_display(const std::function<void(void* display)>& body) {
  std::lock_guard lock(display_mutex);
  body(display_locked());
}

std::optional<uint32_t> x11_window_client_pid(XWindowId window) {
  std::optional<uint32_t> pid;
  with_x11_display([&](void* raw) {
    if (raw) pid = client_pid(static_cast<Display*>(raw), static_cast<Window>(window));
  });
  return pid;
}

Atom x11_atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The 32-bit items of a property (longs on the client side), or empty.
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
