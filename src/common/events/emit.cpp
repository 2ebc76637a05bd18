/*
 * Moves event emission onto the main thread. The emit helpers copy the event name and take over
 * the payload, so the queued work does not depend on the caller's data, and run_with_main_app
 * picks the handle the work gets.
 */
#include "common/events/emit.h"

#include <atomic>

#include "core/log.h"
#include "framework/json.h"

namespace qm::events {
namespace {
// Thread-local, so a handle installed on another thread would not be found by work running on the
// main one.
thread_local std::optional<App> main_thread_app_handle;
std::atomic<bool> installed{false};
}  // namespace

void install_main_thread_handle(const App& app) { main_thread_app_handle = app; }
// The release store pairs with the acquire load below. Install the handle first: once the flag is
// set, queued work relies on it.
void mark_main_handle_installed() { installed.store(true, std::memory_order_release); }
bool main_handle_installed() { return installed.load(std::memory_order_acquire); }

Status run_with_main_app(const App& app, AppWork work) {
  if (main_handle_installed()) {
    return app.run_on_main_thread([work = std::move(work)]() mutable {
      if (!main_thread_app_handle || !*main_thread_app_handle) {
        log_line("events", "no main-thread app handle; a queued emit was dropped");
        return;
      }
      const App handle = *main_thread_app_handle;
      work(handle);
    });
  }
  // Before set-up has finished, the work carries its own copy of the caller's handle.
  return app.run_on_main_thread([clone = app, work = std::move(work)]() mutable { work(clone); });
}

void emit_safe(const App& app, std::string_view event, json payload) {
  (void)run_with_main_app(app, [name = std::string(event), payload = std::move(payload)](const App& a) {
    (void)a.emit(name, payload);
  });
}

void emit_to_main(const App& app, std::string_view event, const json& payload) {
  if (auto s = app.emit_to("main", event, payload); !s)
    log_line("events", std::string(event) + " could not reach the main window: " + s.error().message);
}

std::optional<std::string> emit_safe_to_main(const App& app, std::string_view event, json payload) {
  auto s = run_with_main_app(app, [name = std::string(event), payload = std::move(payload)](const App& a) {
    emit_to_main(a, name, payload);
  });
  if (!s) return s.error().message;
  return std::nullopt;
}

}  // namespace qm::events
