#pragma once
// The bodies of the page's docking commands: app_window_dock,
// app_window_release, app_window_prepare_close, app_window_cancel_close.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/command.h"

namespace qm::plugins {

// Where the page shows an application's pane, in the main window's logical pixels.
struct PaneRequest {
  std::string hwnd;
  std::string dock_id;
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  bool focus = false;
};
// Docks the window into the pane: true when docked, false when the window is
// gone or no longer this pane's.
Result<fw::json> app_window_dock(const fw::App& main, const PaneRequest& pane);
Result<fw::json> app_window_release(const std::string& hwnd, const std::string& dock_id);
Result<fw::json> app_window_prepare_close();
Result<fw::json> app_window_cancel_close();

inline constexpr std::string_view kNeedsX11 = "Application windows need an X11 display.";

// The main window's native facts, asked on the main thread from any other
// thread; fails with kNeedsX11 when the main window is not an X11 window.
Result<fw::NativeWindowFacts> x11_main_window_facts(const fw::App& app);

// A pane's logical coordinate in screen pixels: origin + value × scale, the
// product rounded half away from zero, clamped to 32 bits (NaN as 0) and the
// sum saturated.
int32_t pane_to_screen(int64_t origin, double value, double scale);

}  // namespace qm::plugins
