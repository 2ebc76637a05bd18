#pragma once
// Another program's top-level window laid over a pane of ours on X11. The
// window is not reparented (window managers unmanage reparented clients): it
// stays a managed top-level, made transient for our main window, stripped of
// its frame through _MOTIF_WM_HINTS and moved over the pane. What docking
// changes is read first, so that it can be given back.
//
// On the layer's shared connection (x11_connection.h); every call answers
// nothing or an X error's text and never waits on the other program, except the ping.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/x11_windows.h"

namespace qm::platform {

// A format-32 property as it was, kept to be written back unchanged.
struct X11Property {
  uint64_t type = 0;  // the property's type atom
  std::vector<unsigned long> items;
};

struct X11FrameExtents {
  int64_t left = 0, right = 0, top = 0, bottom = 0;
};

// What docking changes on a window.
struct X11Placement {
  std::optional<XWindowId> owner;           // WM_TRANSIENT_FOR
  std::optional<X11Property> motif_hints;   // _MOTIF_WM_HINTS, absent when the window had none
  int64_t x = 0, y = 0, width = 0, height = 0;  // the client area on the screen
  X11FrameExtents frame;                    // _NET_FRAME_EXTENTS
  bool maximized_vert = false, maximized_horz = false;
  bool iconic = false;   // WM_STATE Iconic
  bool visible = false;  // WM_STATE Normal or Iconic
};

// True when the id names an existing window.
bool x11_window_exists(XWindowId window);
// The marker docking leaves on a window (property "Quillmere.AppWindow.Dock"), or nothing.
std::optional<uint64_t> x11_dock_marker(XWindowId window);
Status x11_set_dock_marker(XWindowId window, uint64_t marker);
void x11_remove_dock_marker(XWindowId window);

Result<X11Placement> x11_read_placement(XWindowId window);
// Sets WM_TRANSIENT_FOR, or removes it for nothing.
Status x11_set_owner(XWindowId window, std::optional<XWindowId> owner);
// Writes _MOTIF_WM_HINTS with decorations off, keeping the other fields of `old`.
Status x11_set_undecorated(XWindowId window, const std::optional<X11Property>& old);
// Puts _MOTIF_WM_HINTS back as it was, or removes it for nothing.
Status x11_put_motif_hints(XWindowId window, const std::optional<X11Property>& old);
// Takes off the maximised states (a window manager ignores moves of a
// maximised window), places the client area at (x, y) with that size, and
// shows it (map) or hides it (withdraw).
Status x11_place_window(XWindowId window, int64_t x, int64_t y, int64_t width, int64_t height, bool visible);
// Gives the geometry, maximised states and iconic or hidden state back.
Status x11_restore_placement(XWindowId window, const X11Placement& placement);
// Asks the window manager to activate the window.
void x11_activate_window(XWindowId window);

}  // namespace qm::platform
