/*
 * Compares a file's fingerprint at a fixed interval on a detached thread and turns each difference
 * into an event for the page. What was last seen lives in a local of the loop, so no lock is
 * needed.
 */
#include "config/settings_watcher.h"

#include <stdexcept>
#include <thread>

#include "common/events/emit.h"
#include "config/settings_file.h"
#include "config/settings_schema.h"
#include "core/runtime.h"
#include "framework/json.h"

namespace qm::config {

void poll_settings_changes(const std::filesystem::path& path, std::chrono::milliseconds interval,
                           const std::function<void()>& on_change, const std::atomic<bool>& stop) {
  auto remembered = settings_fingerprint(path);
  while (!stop.load()) {
    std::this_thread::sleep_for(interval);
    if (stop.load()) return;
    auto now = settings_fingerprint(path);
    // Two empty fingerprints are equal, so a file that stays missing causes no calls.
    if (now == remembered) continue;
    // Stored before the callback runs, so a change made during it is still noticed next round.
    remembered = now;
    on_change();
  }
}

void watch_settings_file(fw::App app, std::filesystem::path path) {
  static const std::atomic<bool> never{false};
  poll_settings_changes(path, kWatchInterval, [&] { events::emit_safe(app, "config-changed", nullptr); }, never);
  std::terminate();  // unreachable: the loop above only ends when asked to stop
}

Status write_schema_and_watch_settings(const fw::App& app) {
  auto path = settings_file_path();
  if (!path) return {};
  if (path->has_parent_path()) (void)write_schema_file(path->parent_path());
  // The thread outlives this call, so it gets its own copies.
  if (auto started = start_detached([app, path = *path] { watch_settings_file(app, path); }); !started)
    return fail("failed to spawn thread: " + started.error().message);
  return {};
}

}  // namespace qm::config
