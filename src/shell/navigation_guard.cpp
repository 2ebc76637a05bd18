/*
 * Decides for each navigation whether the window may follow it, and sends refused web addresses to
 * the user's browser. judge_navigation makes the decision from text alone; guard_navigation acts
 * on it and returns the verdict while the browser is still being opened in the background.
 * Failures to open are logged and do not change the verdict.
 */
#include "shell/navigation_guard.h"

#include "core/log.h"
#include "core/runtime.h"
#include "framework/capability.h"
#include "framework/desktop/app_origin.h"
#include "framework/desktop/shell_plugin.h"
#include "framework/desktop/url.h"

namespace qm::shell {
namespace {
// A longer address is still refused, but it is not passed to the browser.
constexpr size_t kMaxOpenedUrl = 8192;

bool guarded(std::string_view label) { return fw::is_app_window_label(label); }

void log_open_failure(const std::string& error) {
  log_raw("[navigation] Could not open the external browser: " + error);
}
}  // namespace

// A window's https setting would choose between two forms of the origin; the
// host serves one scheme only, so every window has the same one.
std::string app_origin_for(const std::vector<fw::WindowConfig>&, std::string_view) { return fw::app_origin(); }

std::string app_origin_for(const fw::App& app, std::string_view webview) {
  return app_origin_for(app.context().windows, webview);
}

// The order of the tests matters. Windows outside the application's own pass unchecked, then an
// address that cannot be parsed is refused. Credentials are tested before the origin, so an
// address carrying them is refused even on the application's origin, and is not opened outside
// either. Of the rest, only http and https with a host reach the browser; a mailto address is just
// refused.
NavigationVerdict judge_navigation(std::string_view webview, std::string_view app_origin, std::string_view url) {
  if (!guarded(webview)) return {.allow = true};
  auto target = fw::parse_url(url);
  auto origin = fw::parse_url(app_origin);
  if (!target || !origin) return {.allow = false};
  if ((target->user && !target->user->empty()) || target->password) return {.allow = false};
  if (fw::same_origin(*target, *origin)) return {.allow = true};
  NavigationVerdict refused{.allow = false};
  if (url.size() <= kMaxOpenedUrl && (target->scheme == "http" || target->scheme == "https") && target->host &&
      !target->host->empty())
    refused.open_externally = target->text;
  return refused;
}

bool guard_navigation(const fw::App& app, const std::string& webview, const std::string& url) {
  NavigationVerdict verdict = judge_navigation(webview, app_origin_for(app, webview), url);
  if (verdict.open_externally) {
    // The task copies the app and the address because this function may return before it runs. The
    // inner call can borrow them, as its result is awaited inside the task.
    bool spawned = Runtime::global().spawn([app, address = *verdict.open_externally] {
      auto done = Runtime::global().blocking([&] { open_in_external_browser(app, address); });
      if (!done) log_open_failure(done.error().description);
    });
    if (!spawned) log_open_failure("the asynchronous runtime has stopped");
  }
  return verdict.allow;
}

void open_in_external_browser(const fw::App& app, const std::string& url) {
  auto shell = app.try_state<fw::Shell>();
  if (!shell) {
    // The shell plug-in is registered before this one; its absence is a fault of start-up.
    log_open_failure("the shell plug-in is not registered");
    return;
  }
  // Opening can fail in two places, at once through the returned status or later through the
  // callback, and each is logged.
  auto started = shell->open(url, [](Status finished) {
    if (!finished) log_open_failure(finished.error().message);
  });
  if (!started) log_open_failure(started.error().message);
}

fw::Plugin navigation_guard_plugin() {
  fw::Plugin p{.name = "navigation-guard"};
  p.on_navigation = guard_navigation;
  return p;
}

}  // namespace qm::shell
