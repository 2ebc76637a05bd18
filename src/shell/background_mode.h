#pragma once
// Background mode: the windows hide, a tray icon appears and the terminals
// keep running; from the tray the user brings the windows back or quits.
// Quitting asks the page to close itself ("app-quit-requested"); without its
// acknowledgement (app_background_quit_started) within the grace time, the
// native side snapshots and stops the terminals and exits by itself.
//
// Everything but the quit fallback runs on the main thread. The record of
// hidden windows has its own lock, never held while a window or the tray is
// touched and never together with another lock.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/app.h"
#include "framework/desktop/desktop_host.h"

namespace qm::shell {

inline constexpr const char* kBackgroundTrayId = "background";

// The body of app_background_enter; `window` is the calling window's label.
Status enter_background_mode(const fw::App& app, const std::string& window);
void leave_background_mode(const fw::App& app);
// Leaves background mode, then shows, unminimizes and focuses "main".
void show_main_window(const fw::App& app);
// The tray's "Quit Quillmere".
void request_quit(const fw::App& app);
// The body of app_background_quit_started.
void app_background_quit_started();

Status build_background_tray(const fw::App& app);
void remove_background_tray(const fw::App& app);
void on_tray_menu_event(const fw::App& app, const std::string& item_id);
void on_tray_icon_event(const fw::App& app, const fw::TrayIconEvent& event);

// On exit_app: the modules give back what belongs to others.
void release_app_resources(const fw::App& app);

// SIGTERM, SIGINT or SIGHUP: the quit path without the page (as the tray's
// fallback takes it), then the exit with code 0. A quit signal again while
// that runs ends the process at once (code 128 + the signal).
void quit_for_signal(const fw::App& app, int signal);

struct QuitFallbackOptions {
  // How long a tray quit waits for the page before shutting down by itself.
  std::chrono::milliseconds grace{5000};
  // Told when a quit fallback has finished: whether it shut the program down (tests watch this).
  std::function<void(bool acted)> finished = {};
};
void set_quit_fallback_options(QuitFallbackOptions options);

// The state as it stands (tests).
bool background_active();
std::vector<std::string> background_hidden_windows();
bool quit_pending();

}  // namespace qm::shell
