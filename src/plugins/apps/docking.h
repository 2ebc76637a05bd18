#pragma once
// The docked-window registry: which foreign windows are shown over which pane,
// and what each looked like before, so that it can be given back.
//
// A window is not reparented: it stays a top-level window of its program,
// transient for our main window, without its frame, moved over the pane.
// Every docked window carries a marker property whose value is its entry's
// marker; an entry whose window is gone or no longer carries the marker (the
// id was reused) is stale and is dropped without restoring anything.
//
// Lock order: the registry lock, then the X11 layer's display lock; the
// display lock is never held while the registry lock is taken.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/x11_docking.h"

namespace qm::plugins {

// A window handle as the page and the agents send it (signed decimal text).
using WindowHandle = int64_t;

struct DockedWindow {
  std::string dock_id;  // the pane that shows the window
  uint64_t marker = 0;  // never zero
  platform::X11Placement saved;
};

inline constexpr std::string_view kDockClosing = "Quillmere is closing; application docking is paused.";

// True: docked (or moved); false: the window is gone. Fails while closing,
// when another pane shows the window, or with the X11 layer's text.
// Coordinates are screen pixels of the client area.
Result<bool> dock_app_window(WindowHandle window, WindowHandle main_window, const std::string& dock_id, int32_t x,
                             int32_t y, int32_t width, int32_t height, bool visible);
// Gives the window back what the entry saved; a dead or foreign window is left alone.
Status restore_app_window(WindowHandle window, const DockedWindow& entry);
// Removes the entry (only when `dock_id` matches, if given) and restores the window.
Status release_app_window(WindowHandle window, const std::optional<std::string>& dock_id);
// True when an entry for this window and pane existed but was stale and is now gone.
bool forget_stale_docked_window(WindowHandle window, const std::string& dock_id);
bool is_docked_window(WindowHandle window);
// Stops docking and gives every window back (the main window is closing).
// The failures, one per line, or nothing.
Status close_dock_registry();
// The same at program exit, never waiting for the lock; problems go to standard error.
void release_docked_windows();
// Docking allowed again after a close that did not happen (an untouched registry stays so).
void reopen_dock_registry();
Status restore_docked_windows(std::vector<std::pair<WindowHandle, DockedWindow>> entries);

}  // namespace qm::plugins
