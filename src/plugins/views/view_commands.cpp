/*
 * Connects the gateway's hooks to the catalogue, the upstream sessions and the views, and
 * subscribes to terminal endings so that an ended terminal's views and canvas checkpoints are
 * dropped.
 */
#include "plugins/views/view_commands.h"

#include "framework/json.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/settings/plugin_settings.h"
#include "plugins/upstream/plugin_catalogue.h"
#include "plugins/upstream/upstream_session.h"
#include "plugins/views/canvas.h"
#include "plugins/views/plugin_views.h"
#include "plugins/views/view_requests.h"
#include "terminal/session_observers.h"

namespace qm::plugins {
void add_plugin_paths(GatewayNeighbours& n, std::shared_ptr<UpstreamSessions> sessions) {
  n.enabled_plugins = [](const std::filesystem::path& data_dir) { return enabled_plugin_ids(data_dir); };
  n.find_catalogue_plugin = [](std::string_view id) { return find_catalogue_plugin(id); };
  // The lambda holds its own reference to the sessions, so they live at least as long as this
  // hook.
  n.upstream_session = [sessions = std::move(sessions)](
                           const PluginGateway&, const std::shared_ptr<const PluginSpec>& plugin,
                           const std::string& terminal) -> std::shared_ptr<UpstreamSession> {
    return sessions->session(plugin, terminal);
  };
  n.views = make_plugin_views();
}

void expire_views_with_terminals() {
  // Both steps go by the terminal id alone, whatever the reason for the end.
  terminal::subscribe_session_ended([](const std::string& id, terminal::SessionEndReason) {
    expire_terminal_views(id);
    forget_terminal_checkpoints(id);
  });
}

}  // namespace qm::plugins
