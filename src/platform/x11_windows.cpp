/*
 * Describes other programs' top-level windows from what the X server holds about them. The list
 * starts from the root window's stacking property, then each id on it is queried by itself, so a
 * window can vanish between the two steps and is skipped once its attributes can no longer be
 * read. Process ids come from the X-Resource extension through one helper, used for the whole list
 * and for a single window alike.
 */
#include "platform/x11_windows.h"

#include <algorithm>

#include "platform/x11_connection.h"

namespace qm::platform {
namespace {

std::string text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so 1 << 16 asks for at most 262144 bytes; a longer text comes
  // back cut there.
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    // Xlib allocated the data, so it is freed whatever format came back.
    XFree(data);
  }
  return out;
}

// Answers nothing when the server lacks X-Resource, the query fails, or no value holds a positive
// pid.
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

bool x11_available() { return X11Connection().display() != nullptr; }

std::vector<XWindowFacts> x11_client_windows() {
  X11Connection connection;
  Display* d = connection.display();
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
    // WM_NAME may be stored under several text types, so any is accepted; its bytes are taken as
    // they are, without conversion.
    if (f.title.empty()) f.title = text_property(d, w, XA_WM_NAME, AnyPropertyType);
    f.pid = client_pid(d, w);
    out.push_back(std::move(f));
  }
  // Waits until the server has handled the requests above, so that their errors arrive while this
  // connection is still held.
  XSync(d, False);
  return out;
}

std::optional<uint32_t> x11_window_client_pid(XWindowId window) {
  std::optional<uint32_t> pid;
  with_x11_connection([&](Display* d) {
    if (d) pid = client_pid(d, static_cast<Window>(window));
  });
  return pid;
}

}  // namespace qm::platform
