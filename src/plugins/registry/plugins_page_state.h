#pragma once
// The whole plug-ins page in one answer: catalogue items, the agents' bridge
// rows, the registered clients, the clients the gateway has seen, the runtime,
// the file-access settings and a snippet for other MCP clients. Building it
// only reads.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/json_fwd.h"
#include "plugins/catalogue/catalogue.h"
#include "plugins/gateway/plugin_callers.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/registry/client_registry.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugin_registry {

struct AgentRow {
  mcp_config::AgentConnection connection;
  std::optional<plugins::DiscoveredClient> activity;
};

// The entry a row shows among several: one not yet synced before a synced
// one, then the most recently seen; on a tie the earlier. Nothing when empty.
std::optional<plugins::DiscoveredClient> choose_client_activity(
    const std::vector<const plugins::DiscoveredClient*>& candidates);

// Gives registered clients the live entries of their registration and agent
// rows the unregistered entries of their agent; answers what is left to list
// on its own: unregistered entries whose agent has no registered row.
std::vector<plugins::DiscoveredClient> attach_client_activity(std::vector<ClientStatus>& clients,
                                                              std::vector<AgentRow>& agents,
                                                              const std::vector<plugins::DiscoveredClient>& discovered);

// A sign-in row's "signedIn" is what `sign_ins` holds for it.
fw::json plugin_items_json(plugins::SignInStore& sign_ins, const std::vector<plugins::CatalogueRow>& catalogue,
                           const std::vector<plugins::CatalogueRow>& enabled);

// Never fails: what cannot be read gives its default. A clients.json that
// cannot be read puts its text into "error" after the caller's own.
fw::json build_full_plugins_state(plugins::SignInStore& sign_ins, const std::filesystem::path& data_dir,
                                  const std::optional<std::string>& error);

}  // namespace qm::plugin_registry
