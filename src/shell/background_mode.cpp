/*
 * Hides the program's windows behind a tray icon, brings them back, and ends the program with or
 * without its page. enter_background_mode puts up the tray, marks the state active and hides
 * window by window; leave_background_mode takes the recorded list and undoes this. request_quit
 * asks the main window's page to quit and starts a thread that shuts down if pending_quit is still
 * set after the grace time. quit_for_signal skips the page but takes the same shutdown steps.
 */
#include "shell/background_mode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/app_icon.h"
#include "core/log.h"
#include "core/runtime.h"
#include "debug/watchdog_state.h"
#include "framework/module.h"
#include "framework/json.h"
#include "platform/quit_signals.h"

namespace qm::shell {
namespace {

struct BackgroundState {
  std::vector<std::string> hidden_windows;  // in the order they were hidden, no label twice
  bool active = false;
};
std::mutex background_mutex;
BackgroundState background_state;

// Set by request_quit and cleared either by the page's acknowledgement or by the fallback thread.
// Whichever clears it first decides whether the page or the thread ends the program.
std::atomic<bool> pending_quit{false};

constexpr const char* kNoTrayHere =
    "This program runs without windows of its own and has no tray, so it cannot move to the background";

// Window operations of the host; without a desktop host there is nothing to hide or show.
Status show_window(const fw::App& app, const std::string& label) {
  if (auto* d = fw::desktop_host(app)) return d->show(label);
  app.show_window(label);
  return {};
}
Status unminimize_window(const fw::App& app, const std::string& label) {
  if (auto* d = fw::desktop_host(app)) return d->unminimize(label);
  return {};
}
Status focus_window(const fw::App& app, const std::string& label) {
  if (auto* d = fw::desktop_host(app)) return d->focus(label);
  app.focus_window(label);
  return {};
}

std::mutex quit_options_mutex;  // a leaf: held only to copy the options
QuitFallbackOptions quit_options;

QuitFallbackOptions current_quit_options() {
  std::lock_guard lock(quit_options_mutex);
  return quit_options;
}

// Quitting without the page: what a next start restores is saved, the
// terminals are stopped, what belongs to others is given back, and the loop
// ends (whose exit removes the single-instance socket). Off the main thread.
void shut_down_without_page(const fw::App& app) {
  // Its outcome does not change what follows.
  (void)Runtime::global().blocking([&] { return fw::modules_save_sessions(app); });
  fw::modules_stop_sessions(app);
  fw::modules_release(app);
}

void quit_fallback_thread(fw::App app, bool emitted, QuitFallbackOptions options) {
  // The wait is only for a page that was told; if the event did not go out, shutdown starts at
  // once.
  if (emitted) std::this_thread::sleep_for(options.grace);
  // The exchange tests and clears in one step, so an acknowledgement cannot slip in between and
  // two fallback threads cannot both act on one request.
  if (!pending_quit.exchange(false)) {
    if (options.finished) options.finished(false);
    return;
  }
  log_raw("[background] main did not answer the quit; stopping terminals directly");
  shut_down_without_page(app);
  if (options.finished) options.finished(true);
  app.exit(0);
}

std::atomic<bool> signal_quit_started{false};
}  // namespace

Status build_background_tray(const fw::App& app) {
  fw::DesktopHost* desktop = fw::desktop_host(app);
  if (!desktop) return fail(kNoTrayHere);
  // Makes a repeated call harmless: the icon already there is kept and counts as success.
  if (desktop->has_tray(kBackgroundTrayId)) return {};
  fw::TrayConfig tray;
  tray.id = kBackgroundTrayId;
  tray.tooltip = "Quillmere: terminals running in the background";
  for (const auto& image : app_icon_images())
    if (image.size == 64) tray.icon_png = std::string(image.bytes());
  tray.menu = {
      {.id = "background-open", .text = "Open Quillmere"},
      {.id = "", .text = "", .enabled = true, .separator = true},
      {.id = "background-quit", .text = "Quit Quillmere"},
  };
  tray.menu_on_left_click = false;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  // No tray host took the icon after all: hidden windows would have no way back.
  tray.on_failed = [](const fw::App& app, const std::string& sentence) {
    log_raw("[background] " + sentence);
    show_main_window(app);
  };
  return desktop->add_tray(std::move(tray));
}

void remove_background_tray(const fw::App& app) {
  if (auto* desktop = fw::desktop_host(app)) desktop->remove_tray(kBackgroundTrayId);
}

Status enter_background_mode(const fw::App& app, const std::string& window) {
  if (window != "main") return fail("Only the main window can move Quillmere to the background");
  // The tray comes before any window is hidden, because without it the user would have no way to
  // bring them back.
  if (auto tray = build_background_tray(app); !tray) {
    show_main_window(app);
    return tray;
  }
  {
    std::lock_guard lock(background_mutex);
    background_state.active = true;
  }
  debug::pause_watchdog();

  std::vector<std::string> labels = app.window_labels();
  // Puts "main" first and keeps the others in order: {"log", "main", "help"} becomes {"main",
  // "log", "help"}. Windows are recorded, and later shown again, in this order.
  std::stable_sort(labels.begin(), labels.end(),
                   [](const std::string& a, const std::string& b) { return a == "main" && b != "main"; });
  fw::DesktopHost* desktop = fw::desktop_host(app);
  for (const auto& label : labels) {
    auto visible = desktop ? desktop->window_visible(label) : Result<bool>(fail("no windows here"));
    // A window that was already hidden is not recorded, so leaving background mode does not show
    // it.
    if (!visible || !*visible) continue;
    // The state is already active here, so show_main_window brings back the windows hidden so far
    // and removes the tray.
    if (auto hidden = desktop->hide(label); !hidden) {
      show_main_window(app);
      return hidden;
    }
    std::lock_guard lock(background_mutex);
    auto& list = background_state.hidden_windows;
    // Entering again while active can meet a label already recorded, for instance if its window
    // was shown in between.
    if (std::find(list.begin(), list.end(), label) == list.end()) list.push_back(label);
  }
  return {};
}

void leave_background_mode(const fw::App& app) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(background_mutex);
    if (!background_state.active) return;
    background_state.active = false;
    // The list is moved out under the lock and the windows are touched after it is released. A
    // second call finds the state inactive and returns early.
    labels = std::exchange(background_state.hidden_windows, {});
  }
  for (const auto& label : labels) {
    // The window may have been closed since it was hidden.
    if (!app.has_window(label)) continue;
    (void)show_window(app, label);
    (void)unminimize_window(app, label);
  }
  remove_background_tray(app);
  debug::resume_watchdog();
}

void show_main_window(const fw::App& app) {
  leave_background_mode(app);
  if (!app.has_window("main")) return;
  (void)show_window(app, "main");
  (void)unminimize_window(app, "main");
  (void)focus_window(app, "main");
}

void request_quit(const fw::App& app) {
  show_main_window(app);
  // Set before the event goes out; set afterwards, it could overwrite a quick acknowledgement and
  // the fallback would shut down anyway.
  pending_quit.store(true);
  bool emitted = false;
  if (app.has_window("main")) emitted = static_cast<bool>(app.emit_to("main", "app-quit-requested", nullptr));
  // The thread gets its own copy of the options, so a later set_quit_fallback_options affects only
  // later quits.
  auto started = start_detached([app, emitted, options = current_quit_options()] { quit_fallback_thread(app, emitted, options); });
  if (!started) throw std::runtime_error("failed to spawn thread: " + started.error().message);
}

void app_background_quit_started() { pending_quit.store(false); }

void on_tray_menu_event(const fw::App& app, const std::string& item_id) {
  if (item_id == "background-open") show_main_window(app);
  else if (item_id == "background-quit") request_quit(app);
}

void on_tray_icon_event(const fw::App& app, const fw::TrayIconEvent& event) {
  // A click reports both press and release; acting on the release alone opens the window once.
  if (event.kind == fw::TrayIconEventKind::Click && event.button == fw::MouseButton::Left &&
      event.state == fw::ButtonState::Up)
    show_main_window(app);
}

void release_app_resources(const fw::App& app) { fw::modules_release(app); }

void quit_for_signal(const fw::App& app, int signal) {
  const char* name = platform::quit_signal_name(signal);
  // The exchange lets exactly one signal start the quit, even if two arrive together; later ones
  // take this branch.
  if (signal_quit_started.exchange(true)) {
    // Asked again while quitting: the user means it.
    log_raw(std::string("[app] ") + name + " again while quitting: ending now");
    (void)flush_log(std::chrono::milliseconds(200));
    // _Exit runs no destructors or exit handlers, so it cannot hang on the shutdown in progress,
    // but the log must be flushed first. SIGINT, number 2, gives code 130.
    std::_Exit(128 + signal);
  }
  log_raw(std::string("[app] ") + name + " received: quitting");
  // Runs on the signal thread; the next signal must still get through, so the work has a thread of its own.
  auto started = start_detached([app] {
    shut_down_without_page(app);
    app.exit(0);
  });
  if (!started) {
    log_raw("[app] could not start quitting: " + started.error().message);
    (void)flush_log(std::chrono::milliseconds(200));
    std::_Exit(128 + signal);
  }
}

void set_quit_fallback_options(QuitFallbackOptions options) {
  std::lock_guard lock(quit_options_mutex);
  quit_options = std::move(options);
}

bool background_active() {
  std::lock_guard lock(background_mutex);
  return background_state.active;
}

std::vector<std::string> background_hidden_windows() {
  std::lock_guard lock(background_mutex);
  return background_state.hidden_windows;
}

bool quit_pending() { return pending_quit.load(); }

}  // namespace qm::shell
