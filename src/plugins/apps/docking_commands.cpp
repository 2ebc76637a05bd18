/*
 * Carries out the page's docking commands on top of the dock registry. A dock request passes the
 * limits on its id and numbers, then the main window's facts are fetched, the handle is checked
 * against the registry and the app list, and the pane's coordinates are scaled to screen pixels
 * for dock_app_window. Release and the two close commands go straight to the registry and answer
 * null. Fetching the facts blocks until the main thread replies, so docking has to run on another
 * thread.
 */
#include "plugins/apps/docking_commands.h"

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "framework/json.h"
#include "platform/x11_docking.h"
#include "platform/x11_windows.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/docking.h"

namespace qm::plugins {
namespace {

constexpr std::string_view kInvalidWindow = "Invalid window.";
constexpr std::string_view kInvalidPane = "Invalid application pane bounds or identity.";

// Only windows of our own user's processes of a listed app count.
bool window_belongs_to_app(WindowHandle window) {
  auto pid = platform::x11_window_client_pid(static_cast<platform::XWindowId>(window));
  if (!pid) return false;
  std::vector<std::string> executables;
  // Passing false accepts the cached app list, which spares a scan for each window checked.
  for (const auto& app : list_desktop_apps(false)) executables.push_back(app.executable);
  return process_of_any_app(*pid, executables);
}

// The window, nothing when it is gone or no longer this pane's, or the refusal.
Result<std::optional<WindowHandle>> check_dock_handle(const std::string& text, const std::string& dock_id) {
  auto window = parse_window_handle(text);
  if (!window) return fail(std::string(kInvalidWindow));
  bool exists = *window > 0 && *window <= 0xFFFFFFFFLL &&
                platform::x11_window_exists(static_cast<platform::XWindowId>(*window));
  // The stale check stands first so that it also runs for a vanished window and clears its entry.
  // An id that now names another window is reported as gone too.
  if (forget_stale_docked_window(*window, dock_id) || !exists) return std::optional<WindowHandle>{};
  // A docked window passed the process check when it was first docked, so moving its pane skips
  // the app list. Whether it is this pane's window is left to dock_app_window.
  if (!is_docked_window(*window) && !window_belongs_to_app(*window))
    return fail("This window does not belong to a scriptable application.");
  return std::optional<WindowHandle>{*window};
}

bool pane_number_ok(double v, bool positive) {
  // The limit is inclusive: 100000 and -100000 pass, while NaN and infinity do not.
  if (!std::isfinite(v) || std::fabs(v) > 100000) return false;
  return !positive || v > 0;
}

}  // namespace

Result<fw::json> app_window_dock(const fw::App& main, const PaneRequest& pane) {
  const std::string& dock_id = pane.dock_id;
  double x = pane.x, y = pane.y, width = pane.width, height = pane.height;
  if (dock_id.empty() || dock_id.size() > 128 || !pane_number_ok(x, false) || !pane_number_ok(y, false) ||
      !pane_number_ok(width, true) || !pane_number_ok(height, true))
    return fail(std::string(kInvalidPane));
  auto facts = TRY(x11_main_window_facts(main));
  auto window = TRY(check_dock_handle(pane.hwnd, dock_id));
  if (!window) return false;
  const double scale = facts.scale;
  int32_t sx = pane_to_screen(facts.client_x, x, scale), sy = pane_to_screen(facts.client_y, y, scale);
  int32_t sw = pane_to_screen(0, width, scale), sh = pane_to_screen(0, height, scale);
  // The docked window is a top-level window of its own, so it must be hidden explicitly while the
  // main window is iconified.
  const bool visible = pane.visible && !facts.iconified;
  bool docked = TRY(dock_app_window(*window, static_cast<WindowHandle>(facts.x11_window), dock_id, sx, sy, sw, sh,
                                    visible));
  if (docked && pane.focus && pane.visible)
    platform::x11_activate_window(static_cast<platform::XWindowId>(*window));
  return docked;
}

Result<fw::json> app_window_release(const std::string& hwnd, const std::string& dock_id) {
  auto window = parse_window_handle(hwnd);
  if (!window) return fail(std::string(kInvalidWindow));
  TRY_STATUS(release_app_window(*window, dock_id));
  return nullptr;
}

Result<fw::json> app_window_prepare_close() {
  TRY_STATUS(close_dock_registry());
  return nullptr;
}

Result<fw::json> app_window_cancel_close() {
  reopen_dock_registry();
  return nullptr;
}

Result<fw::NativeWindowFacts> x11_main_window_facts(const fw::App& app) {
  // Work the ending loop drops unrun still answers, so the wait always ends.
  struct Reply {
    // Shared by the closure and the waiting caller. If the closure is destroyed unrun, the
    // destructor supplies the error; the answered flag keeps it from setting the promise twice,
    // which would throw.
    std::promise<Result<fw::NativeWindowFacts>> promise;
    bool answered = false;
    ~Reply() {
      if (!answered) promise.set_value(fail("the main window is gone"));
    }
  };
  auto reply = std::make_shared<Reply>();
  auto future = reply->promise.get_future();
  TRY_STATUS(app.run_on_main_thread([app, reply] {
    reply->promise.set_value(app.native_window("main"));
    reply->answered = true;
  }));
  // Our reference must go before the wait. Otherwise a dropped closure would not destroy the
  // Reply, and get() would wait forever.
  reply.reset();
  auto facts = TRY(future.get());
  if (facts.x11_window == 0) return fail(std::string(kNeedsX11));
  if (facts.scale < 1) facts.scale = 1;
  return facts;
}


int32_t pane_to_screen(int64_t origin, double value, double scale) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // With origin 100, value 10.5 and scale 1.5 the product 15.75 rounds to 16, and the result is
  // 116.
  double product = std::round(value * scale);
  // The range is tested on the double, because casting one that does not fit an integer is
  // undefined.
  int64_t offset = std::isnan(product) ? 0
                   : product <= static_cast<double>(lo) ? lo
                   : product >= static_cast<double>(hi) ? hi
                                                        : static_cast<int64_t>(product);
  // Both terms fit 32 bits by now, so the 64-bit sum cannot overflow: 2147483647 plus 10 ends as
  // 2147483647.
  return static_cast<int32_t>(std::clamp(std::clamp(origin, lo, hi) + offset, lo, hi));
}

}  // namespace qm::plugins
