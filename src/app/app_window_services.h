#pragma once
// What window events, background mode and quitting need from other
// subsystems (terminal sessions, desktop apps, the updater). Start-up installs
// the real ones; tests install their own. A missing function does nothing
// (and, where it answers, answers "nothing to report").
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/app.h"

namespace qm::app {

struct AppWindowServices {
  std::function<Status(const fw::App&)> snapshot_terminal_sessions;
  std::function<void(const fw::App&)> stop_all_sessions;
  std::function<void(const fw::App&)> release_docked_windows;
  std::function<void(const fw::App&)> close_app_sessions;
  // Gives docked windows back to the desktop; the failure text when some could not be.
  std::function<std::optional<std::string>(const fw::App&)> close_dock_registry;
  std::function<bool()> is_update_ready;
  // How long a tray quit waits for the page before shutting down by itself.
  std::chrono::milliseconds quit_grace{5000};
  // Told when a quit fallback has finished: whether it shut the program down (tests watch this).
  std::function<void(bool acted)> quit_fallback_finished;
};

void set_app_window_services(AppWindowServices services);
AppWindowServices app_window_services();

}  // namespace qm::app
