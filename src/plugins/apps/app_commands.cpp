#include "plugins/apps/app_commands.h"

#include "framework/json.h"
#include <chrono>
#include <thread>

#include "platform/detached_process.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/docking_commands.h"

namespace qm::plugins {
namespace {

constexpr std::string_view kMainOnly = "Only the main app window can manage file access.";

Result<fw::json> apps_list(fw::CommandContext& ctx, const fw::Args&) {
  if (ctx.window != "main") return fail(std::string(kMainOnly));
  fw::json out = fw::json::array();
  for (const auto& app : list_desktop_apps(false)) {
    // A catalogue app that is nothing but its MCP server has no window to show.
    if (app.mcp && app.executable == app.mcp->command) continue;
    out.push_back(app_list_form(app));
  }
  return out;
}

const fw::Arg<std::string> kAppId{"appId"};

Result<fw::json> app_window_open(fw::CommandContext& ctx, const fw::Args& args) {
  if (ctx.window != "main") return fail(std::string(kMainOnly));
  TRY(x11_main_window_facts(ctx.app));
  auto app = find_desktop_app(args[kAppId]);
  if (!app) return fail("This application is no longer installed.");
  if (auto window = find_app_main_window(app->executable)) return app_window_json(*window);
  auto started = platform::spawn_detached(app->executable, true);
  if (!started) return fail("Could not open " + app->name + ": " + started.error().message);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto window = find_app_main_window(app->executable)) return app_window_json(*window);
  }
  return fail(app->name +
              " has not opened a document window. Close any welcome or sign-in dialog in the application, then try "
              "again.");
}

}  // namespace

std::vector<fw::CommandEntry> app_commands() {
  return {
      {"apps_list", fw::CommandKind::Pooled, {}, apps_list},
      {"app_window_open", fw::CommandKind::Pooled, {kAppId}, app_window_open},
  };
}

}  // namespace qm::plugins
