/*
 * Builds the plug-ins state as JSON. An installed builder makes it when there is one; otherwise a
 * reduced state is put together here from the settings, the bridge runtime and the caller
 * registry. The slot that holds the builder is shared and guarded by builder_mutex.
 */
#include "plugins/plugins_state.h"

#include <mutex>

#include "framework/json.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"

namespace qm::plugins {
namespace {
std::mutex builder_mutex;  // a leaf
PluginsStateBuilder& builder_slot() {
  // Allocated once and not freed, so the slot stays usable even while static objects are destroyed
  // at exit.
  static auto* slot = new PluginsStateBuilder();
  return *slot;
}

fw::json partial_plugins_state(const std::filesystem::path& data_dir, const std::optional<std::string>& error) {
  std::string bridge = bridge_script_path(data_dir);
  auto runtime = find_bridge_runtime_now();
  auto gateway = current_gateway();
  fw::json discovered = fw::json::array();
  // Clients that already have a registration are left out of the discovered list.
  for (const auto& c : process_caller_registry().list_discovered_clients(gateway ? gateway->revision() : ""))
    if (!c.registration) discovered.push_back(discovered_client_json(c));
  fw::json grants = fw::json::array();
  for (const auto& g : load_app_grants(data_dir)) grants.push_back({{"app", g.app}, {"projectId", g.project_id}});
  fw::json state = fw::json::object();
  state["plugins"] = fw::json::array();
  state["agents"] = fw::json::array();
  state["clients"] = fw::json::array();
  state["discoveredClients"] = std::move(discovered);
  state["runtime"] = runtime ? fw::json(*runtime) : fw::json(nullptr);
  state["agentsConnected"] = load_agents_connected(data_dir);
  state["filesEnabled"] = plugin_files_enabled(data_dir);
  state["filesAccess"] = plugin_file_access_mode(data_dir);
  state["appGrants"] = std::move(grants);
  state["filesAvailable"] = true;
  state["wordAvailable"] = false;
  // The entry needs the runtime as its command, so without one it is null, as runtime itself is.
  state["bridgeConfig"] = runtime ? fw::json{{"mcpServers", {{"quillmere", {{"args", {bridge}}, {"command", *runtime}}}}}}
                                  : fw::json(nullptr);
  state["error"] = error ? fw::json(*error) : fw::json(nullptr);
  return state;
}
}  // namespace

fw::json build_plugins_state(const std::filesystem::path& data_dir, const std::optional<std::string>& error) {
  PluginsStateBuilder builder;
  {
    std::lock_guard lock(builder_mutex);
    // Copied under the lock and called after its release, so a slow builder does not hold up other
    // callers and may call back in here without a deadlock.
    builder = builder_slot();
  }
  return builder ? builder(data_dir, error) : partial_plugins_state(data_dir, error);
}

void install_plugins_state_builder(PluginsStateBuilder builder) {
  std::lock_guard lock(builder_mutex);
  builder_slot() = std::move(builder);
}

}  // namespace qm::plugins
