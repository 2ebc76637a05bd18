#pragma once
// What the app tools ask of foreign windows beyond their plain facts: modal
// dialogs and the windows they block, the top-level window of any handle, and
// whether a window still answers the window manager's pings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11_windows.h"

namespace qm::platform {

struct XDialogFacts {
  XWindowId id = 0;
  bool modal = false;        // _NET_WM_STATE_MODAL
  bool dialog_type = false;  // _NET_WM_WINDOW_TYPE_DIALOG
  bool pings = false;        // _NET_WM_PING among its WM_PROTOCOLS
};

// The dialog facts of these windows, in the same order (a vanished window
// reads as all false).
std::vector<XDialogFacts> x11_dialog_facts(const std::vector<XWindowId>& windows);

// The managed top-level window that is `window`, holds it, or is held by it
// (its frame); nothing when `window` is none of these.
std::optional<XWindowId> x11_top_level_of(XWindowId window);

// A window that takes part in _NET_WM_PING is hung once a ping has stayed
// unanswered for `patience`; each call sends a new ping when none is
// outstanding. Windows without the protocol are never hung.
bool x11_window_hung(XWindowId window, std::chrono::milliseconds patience = std::chrono::seconds(5));

// Pings the window and waits up to `limit` for its answer. False for a window
// without the protocol or one that is gone.
bool x11_ping_answered(XWindowId window, std::chrono::milliseconds limit);
// True when the window answers a ping within the limit, or does not take part
// in the protocol (such windows are never hung); false for a window that is gone.
bool x11_answers_ping(XWindowId window, std::chrono::milliseconds limit);

}  // namespace qm::platform
