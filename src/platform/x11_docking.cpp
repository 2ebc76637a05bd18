/*
 * Docks a foreign top-level window and undocks it again: reads its placement, changes its owner
 * and decoration hints, moves, shows or hides it, and later puts the saved placement back.
 * Properties are written directly, while maximizing, activation and leaving the iconic state are
 * requested from the window manager by messages to the root window. Calls hold the shared
 * connection and collect X errors in a trap, so a window that vanishes midway gives a failure.
 * Success means the server raised no error, not that the window manager complied. The placement
 * must be read before the owner and hints are changed, or the originals are lost.
 */
#include "platform/x11_docking.h"

#include "platform/x11_connection.h"
#include "platform/x11_error_trap.h"

namespace qm::platform {
namespace {

constexpr char kDockMarkerProperty[] = "Quillmere.AppWindow.Dock";
constexpr long kMotifHintsDecorations = 1L << 1;  // MWM_HINTS_DECORATIONS
constexpr long kDockSourcePager = 2;  // a request on the user's behalf, which window managers honour

Error no_display() { return Error("cannot open the X display"); }

std::vector<unsigned long> format32_items(Display* d, Window w, Atom property) {
  return x11_property_items(d, w, property, AnyPropertyType);
}

bool wm_running(Display* d) {
  auto check = format32_items(d, DefaultRootWindow(d), x11_atom(d, "_NET_SUPPORTING_WM_CHECK"));
  return !check.empty() && check[0] != 0;
}

// WM_STATE: 0 withdrawn (or none), 1 normal, 3 iconic.
long wm_state_of(Display* d, Window w) {
  Atom wm_state = x11_atom(d, "WM_STATE");
  auto items = format32_items(d, w, wm_state);
  return items.empty() ? WithdrawnState : static_cast<long>(items[0]);
}

void send_to_root(Display* d, Window w, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  // These two masks route the event to whoever manages the root's children, which is how a window
  // manager receives requests about a client.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

void set_maximized(Display* d, Window w, bool vert, bool horz, bool on) {
  Atom state = x11_atom(d, "_NET_WM_STATE");
  Atom v = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), h = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ");
  // One message can name two states. Vertical alone sends v and 0, horizontal alone h and 0, both
  // v and h. At least one flag must be true, as both callers check: with neither, h would still be
  // sent.
  long first = vert ? static_cast<long>(v) : static_cast<long>(h);
  long second = vert && horz ? static_cast<long>(h) : 0;
  send_to_root(d, w, state, on ? 1 : 0, first, second, kDockSourcePager, 0);
}

// Maps a withdrawn window; an iconic one, which may still be mapped (and so
// ask nothing by mapping), is also asked for the normal state.
void show_normal(Display* d, Window w) {
  XMapWindow(d, w);
  // With no window manager nobody would act on the message, and mapping alone shows the window.
  if (wm_running(d)) send_to_root(d, w, x11_atom(d, "WM_CHANGE_STATE"), NormalState, 0, 0, 0, 0);
}

// A window manager puts the frame, not the client, at the requested point;
// a docked window has no frame, so its client lands there.
void move_resize(Display* d, Window w, long x, long y, long width, long height) {
  // The sizes must be at least 1: X rejects 0 with BadValue, and a negative number becomes a huge
  // one in the cast.
  XMoveResizeWindow(d, w, static_cast<int>(x), static_cast<int>(y), static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
}

template <class F>
Status with_trapped_connection(F&& work) {
  // Declared before the trap, so the trap is destroyed first, while the connection is still held.
  // The work must not take the connection again, because the mutex is not recursive.
  X11Connection connection;
  Display* d = connection.display();
  if (!d) return fail(no_display());
  X11ErrorTrap trap(d);
  work(d);
  // X errors arrive after the request that caused them, so the work cannot notice them itself;
  // they are collected here once it has finished.
  if (int code = trap.sync()) return fail(trap.message(code));
  return {};
}

}  // namespace

bool x11_window_exists(XWindowId window) {
  X11Connection connection;
  Display* d = connection.display();
  if (!d || window == 0) return false;
  X11ErrorTrap trap(d);
  XWindowAttributes attrs;
  return XGetWindowAttributes(d, static_cast<Window>(window), &attrs) != 0 && trap.sync() == 0;
}

std::optional<uint64_t> x11_dock_marker(XWindowId window) {
  X11Connection connection;
  Display* d = connection.display();
  if (!d) return std::nullopt;
  X11ErrorTrap trap(d);
  auto items = format32_items(d, static_cast<Window>(window), x11_atom(d, kDockMarkerProperty));
  if (trap.sync() || items.size() != 2) return std::nullopt;
  // The low half comes first: items 7 and 5 give 0x0000000500000007. The masks are needed because
  // Xlib may sign-extend an item into a 64-bit long, so 0xFFFFFFFF can arrive with all 64 bits
  // set.
  return (static_cast<uint64_t>(items[1] & 0xFFFFFFFFu) << 32) | (items[0] & 0xFFFFFFFFu);
}

Status x11_set_dock_marker(XWindowId window, uint64_t marker) {
  return with_trapped_connection([&](Display* d) {
    // Xlib takes format-32 data as an array of long, even where long has 64 bits. x11_dock_marker
    // relies on this order and on there being exactly two items.
    long items[2] = {static_cast<long>(marker & 0xFFFFFFFFu), static_cast<long>(marker >> 32)};
    XChangeProperty(d, static_cast<Window>(window), x11_atom(d, kDockMarkerProperty), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(items), 2);
  });
}

void x11_remove_dock_marker(XWindowId window) {
  (void)with_trapped_connection([&](Display* d) {
    XDeleteProperty(d, static_cast<Window>(window), x11_atom(d, kDockMarkerProperty));
  });
}

Result<X11Placement> x11_read_placement(XWindowId id) {
  X11Connection connection;
  Display* d = connection.display();
  if (!d) return fail(no_display());
  X11ErrorTrap trap(d);
  Window w = static_cast<Window>(id);
  X11Placement out;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) {
    // If no error was trapped, BadWindow stands in, so the failure still has a code to describe.
    int code = trap.sync();
    return fail(trap.message(code ? code : BadWindow));
  }
  out.width = attrs.width;
  out.height = attrs.height;
  int x = 0, y = 0;
  Window child = None;
  // The attributes give a position relative to the parent, which for a decorated window is usually
  // its frame, so the client's corner is translated to root coordinates.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  out.x = x;
  out.y = y;
  Window owner = None;
  if (XGetTransientForHint(d, w, &owner) && owner != None) out.owner = owner;
  if (auto hints = x11_read_format32(d, w, x11_atom(d, "_MOTIF_WM_HINTS")))
    out.motif_hints = X11Property{hints->type, std::move(hints->items)};
  auto frame = format32_items(d, w, x11_atom(d, "_NET_FRAME_EXTENTS"));
  // The order is left, right, top, bottom. A missing or shorter property leaves the extents at
  // their defaults.
  if (frame.size() >= 4) {
    out.frame = {static_cast<int64_t>(frame[0]), static_cast<int64_t>(frame[1]), static_cast<int64_t>(frame[2]),
                 static_cast<int64_t>(frame[3])};
  }
  Atom v = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), h = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ");
  for (unsigned long s : format32_items(d, w, x11_atom(d, "_NET_WM_STATE"))) {
    if (s == v) out.maximized_vert = true;
    if (s == h) out.maximized_horz = true;
  }
  long state = wm_state_of(d, w);
  // An iconic window counts as visible too, so that restoring can tell a minimized window from a
  // withdrawn one.
  out.iconic = state == IconicState;
  out.visible = state == NormalState || state == IconicState;
  // Covers all the reads above, so a window that vanished among them gives an error instead of a
  // half-filled placement.
  if (int code = trap.sync()) return fail(trap.message(code));
  return out;
}

Status x11_set_owner(XWindowId window, std::optional<XWindowId> owner) {
  return with_trapped_connection([&](Display* d) {
    Window w = static_cast<Window>(window);
    if (owner) XSetTransientForHint(d, w, static_cast<Window>(*owner));
    else XDeleteProperty(d, w, XA_WM_TRANSIENT_FOR);
  });
}

Status x11_set_undecorated(XWindowId window, const std::optional<X11Property>& old) {
  return with_trapped_connection([&](Display* d) {
    Atom hints = x11_atom(d, "_MOTIF_WM_HINTS");
    // flags, functions, decorations, input mode, status
    long items[5] = {0, 0, 0, 0, 0};
    if (old && old->type == hints)
      for (size_t i = 0; i < 5 && i < old->items.size(); ++i) items[i] = static_cast<long>(old->items[i]);
    // The flag tells the window manager to heed the decorations field, which is then set to 0 for
    // none. The other old fields survive: flags of 1 become 3, and the functions they announce
    // stay as they were.
    items[0] |= kMotifHintsDecorations;
    items[2] = 0;
    XChangeProperty(d, static_cast<Window>(window), hints, hints, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(items), 5);
  });
}

Status x11_put_motif_hints(XWindowId window, const std::optional<X11Property>& old) {
  return with_trapped_connection([&](Display* d) {
    Window w = static_cast<Window>(window);
    Atom hints = x11_atom(d, "_MOTIF_WM_HINTS");
    // A window that had no hints gets the property removed, since a zeroed one would not be the
    // same as none.
    if (!old) {
      XDeleteProperty(d, w, hints);
      return;
    }
    // Copied into longs as Xlib expects, and written with the saved type and full length, so hints
    // of any size come back whole.
    std::vector<long> items(old->items.begin(), old->items.end());
    XChangeProperty(d, w, hints, static_cast<Atom>(old->type), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
  });
}

Status x11_place_window(XWindowId window, int64_t x, int64_t y, int64_t width, int64_t height, bool visible) {
  return with_trapped_connection([&](Display* d) {
    Window w = static_cast<Window>(window);
    Atom v = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_VERT"), h = x11_atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ");
    bool mv = false, mh = false;
    for (unsigned long s : format32_items(d, w, x11_atom(d, "_NET_WM_STATE"))) {
      if (s == v) mv = true;
      if (s == h) mh = true;
    }
    // A window manager may hold a maximized window to its own geometry, so the state is cleared
    // before the move. Only the directions actually set are named.
    if (mv || mh) set_maximized(d, w, mv, mh, false);
    long state = wm_state_of(d, w);
    // Shown before it is moved, so that the window manager's placement of a
    // window it manages anew comes before ours.
    if (visible && state != NormalState) show_normal(d, w);
    move_resize(d, w, static_cast<long>(x), static_cast<long>(y), static_cast<long>(width),
                     static_cast<long>(height));
    // Hidden by withdrawing: iconifying a transient iconifies its owner (our
    // main window) along with it.
    if (!visible && state != WithdrawnState) XWithdrawWindow(d, w, DefaultScreen(d));
  });
}

// With a saved client x of 100 and a left frame of 4, the move asks for 96: the window manager
// puts the frame there and the client lands at 100 again. Maximizing follows the move so that it
// does not get in its way.
Status x11_restore_placement(XWindowId window, const X11Placement& p) {
  return with_trapped_connection([&](Display* d) {
    Window w = static_cast<Window>(window);
    // Read once, before any change, so the branches below compare with the state the window had on
    // entry.
    long state = wm_state_of(d, w);
    if (p.visible && state == WithdrawnState) show_normal(d, w);
    // The frame comes back, so its saved extents are taken off the client's place.
    move_resize(d, w, static_cast<long>(p.x - p.frame.left), static_cast<long>(p.y - p.frame.top),
                     static_cast<long>(p.width), static_cast<long>(p.height));
    if (p.maximized_vert || p.maximized_horz) set_maximized(d, w, p.maximized_vert, p.maximized_horz, true);
    // A withdrawn window that should be visible was mapped above, so the last branch is left for
    // one that is iconic now but was not when saved.
    if (!p.visible) {
      if (state != WithdrawnState) XWithdrawWindow(d, w, DefaultScreen(d));
    } else if (p.iconic) {
      XIconifyWindow(d, w, DefaultScreen(d));
    } else if (state == IconicState) {
      show_normal(d, w);
    }
  });
}

// Only a request: without a window manager nothing happens, and X errors are dropped, so the
// caller does not learn the outcome.
void x11_activate_window(XWindowId window) {
  (void)with_trapped_connection([&](Display* d) {
    send_to_root(d, static_cast<Window>(window), x11_atom(d, "_NET_ACTIVE_WINDOW"), kDockSourcePager, CurrentTime,
                      0, 0, 0);
  });
}


}  // namespace qm::platform
