#include "plugins/apps/app_commands.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/json.h"
#include "platform/process.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/docking_commands.h"

namespace qm::plugins {

Result<fw::json> apps_list() {
  fw::json out = fw::json::array();
  for (const auto& app : list_desktop_apps(false)) {
    // A catalogue app that is nothing but its MCP server has no window to show.
    if (app.mcp && app.executable == app.mcp->command) continue;
    out.push_back(app_list_form(app));
  }
  return out;
}

namespace {

// One start per app at a time: a call that comes while a start still waits
// for the app's window waits for that start's answer instead of starting
// another copy.
struct PendingStart {
  bool done = false;
  Result<fw::json> answer = fw::json();
};
std::mutex starts_mutex;
std::condition_variable starts_changed;
std::map<std::string, std::shared_ptr<PendingStart>> pending_starts;

Result<fw::json> start_and_wait_for_window(const App& app) {
  // Below a launch keeper the app is every process its start leaves, however
  // a launcher detaches it; it lives on by itself, also after we end.
  auto started = spawn_process({.program = app.executable, .args = app.launch_args},
                               {.input = ChildInput::DevNull, .output = ChildOutput::DevNull,
                                .keeper = ChildKeeper::Launch});
  if (!started) return fail("Could not open " + app.name + ": " + started.error().os_text());
  note_app_started(app.executable, started->pid());
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto window = find_app_main_window(app.executable)) return app_window_json(*window);
  }
  return fail(app.name +
              " has not opened a document window. Close any welcome or sign-in dialog in the application, then try "
              "again.");
}

}  // namespace

Result<fw::json> app_window_open(const fw::App& main, const std::string& app_id) {
  TRY(x11_main_window_facts(main));
  auto app = find_desktop_app(app_id);
  if (!app) return fail("This application is no longer installed.");
  std::shared_ptr<PendingStart> pending;
  {
    std::unique_lock lock(starts_mutex);
    if (auto it = pending_starts.find(app->id); it != pending_starts.end()) {
      auto waiting = it->second;
      starts_changed.wait(lock, [&] { return waiting->done; });
      return waiting->answer;
    }
    // Looked for under the lock, so that no start can begin between the look and the start.
    if (auto window = find_app_main_window(app->executable)) return app_window_json(*window);
    pending = std::make_shared<PendingStart>();
    pending_starts.emplace(app->id, pending);
  }
  Result<fw::json> answer = start_and_wait_for_window(*app);
  {
    std::lock_guard lock(starts_mutex);
    pending->answer = answer;
    pending->done = true;
    pending_starts.erase(app->id);
  }
  starts_changed.notify_all();
  return answer;
}

}  // namespace qm::plugins
