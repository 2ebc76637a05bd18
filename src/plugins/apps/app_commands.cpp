#include "plugins/apps/app_commands.h"

#include "framework/json.h"
#include "plugins/apps/discovery.h"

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

}  // namespace

std::vector<fw::CommandEntry> app_commands() {
  return {
      {"apps_list", fw::CommandKind::Pooled, {}, apps_list},
  };
}

}  // namespace qm::plugins
