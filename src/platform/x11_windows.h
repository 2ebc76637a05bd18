#pragma once
// Foreign top-level windows on an X11 display: one connection behind a lock,
// X errors trapped (a window that vanished makes a query answer nothing).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

using XWindowId = uint64_t;

struct XWindowFacts {
  XWindowId id = 0;
  bool visible = false;            // WM_STATE Normal or Iconic
  std::optional<XWindowId> owner;  // WM_TRANSIENT_FOR
  std::optional<uint32_t> pid;     // as the X server knows the client, never _NET_WM_PID
  std::string title;               // _NET_WM_NAME, else WM_NAME
  int64_t width = 0, height = 0;
};

// True when the display named by DISPLAY can be opened.
bool x11_available();

// The managed top-level windows, topmost first (_NET_CLIENT_LIST_STACKING);
// empty without a display or a window manager that publishes the list.
std::vector<XWindowFacts> x11_client_windows();

// The process owning the window, as the X server knows it (never _NET_WM_PID,
// which the client writes itself).
std::optional<uint32_t> x11_window_client_pid(XWindowId window);

}  // namespace qm::platform
