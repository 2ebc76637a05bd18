/*
 * Gathers everything the plug-ins page shows into one JSON object: the catalogue, agents,
 * registered clients, discovered clients, runtime and file access settings. The connection rows
 * are collected first, then each discovered client is matched to a row, and only then are the rows
 * turned into JSON. Problems with the client list end up in the state's "error" member, so the
 * page still gets its other parts.
 */
#include "plugins/registry/plugins_page_state.h"

#include <algorithm>

#include "core/paths.h"
#include "framework/json.h"
#include "integrations/agent_folders.h"
#include "plugins/apps/discovery.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/settings/plugin_settings.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugin_registry {
namespace fs = std::filesystem;
using fw::json;
using plugins::DiscoveredClient;

// Picks the smallest pair of synced and last_seen. False sorts before true, so one client that is
// not synced outweighs all synced ones, and among equals the smaller last_seen wins: of (true, 5),
// (false, 9) and (false, 7) the last is chosen. The first stays on a tie, and no candidates give
// no value.
std::optional<DiscoveredClient> choose_client_activity(const std::vector<const DiscoveredClient*>& candidates) {
  const DiscoveredClient* best = nullptr;
  for (const DiscoveredClient* c : candidates)
    if (!best || std::pair(c->synced, c->last_seen) < std::pair(best->synced, best->last_seen)) best = c;
  if (!best) return std::nullopt;
  return *best;
}

// A discovered client with a registration id belongs to a registered client's row; one without is
// matched by its agent id. The rows are filled in place, and the result holds those to be listed
// separately.
std::vector<DiscoveredClient> attach_client_activity(std::vector<ClientStatus>& clients, std::vector<AgentRow>& agents,
                                                     const std::vector<DiscoveredClient>& discovered) {
  for (auto& client : clients) {
    // A client that is not connected shows no activity, even when a discovered one carries its id.
    if (!client.registered) continue;
    std::vector<const DiscoveredClient*> matching;
    for (const auto& d : discovered)
      if (d.registration == client.client.id) matching.push_back(&d);
    client.activity = choose_client_activity(matching);
  }
  // Agents get their activity whether or not they are registered, unlike the clients above.
  for (auto& agent : agents) {
    std::vector<const DiscoveredClient*> matching;
    for (const auto& d : discovered)
      if (!d.registration && d.agent == agent.connection.id) matching.push_back(&d);
    agent.activity = choose_client_activity(matching);
  }
  std::vector<DiscoveredClient> rest;
  for (const auto& d : discovered) {
    // One with a registration id is never listed separately, not even when no client row shows it.
    if (d.registration) continue;
    // Only a registered agent's row takes a discovered client out of the rest. One matching an
    // unregistered agent is therefore on that row and in the rest as well.
    bool shown_on_row = std::any_of(agents.begin(), agents.end(), [&](const AgentRow& a) {
      return a.connection.registered && d.agent == a.connection.id;
    });
    if (!shown_on_row) rest.push_back(d);
  }
  return rest;
}

json plugin_items_json(plugins::SignInStore& sign_ins, const std::vector<plugins::CatalogueRow>& catalogue,
                       const std::vector<plugins::CatalogueRow>& enabled) {
  json items = json::array();
  for (const auto& row : catalogue) {
    // Rows are matched by id. The items follow the catalogue, so an enabled row that is missing
    // from it does not appear.
    bool on = std::any_of(enabled.begin(), enabled.end(), [&](const plugins::CatalogueRow& e) { return e->id == row->id; });
    // Only sign-in rows ask the credential store.
    bool signed_in = row->auth == "oauth" && sign_ins.signed_in(row->id);
    json item = json::object();
    item["id"] = row->id;
    item["name"] = row->name;
    item["description"] = row->description;
    item["category"] = row->category;
    item["logo"] = row->logo;
    item["homepage"] = row->homepage;
    item["terms"] = row->terms;
    item["auth"] = row->auth;
    item["enabled"] = on;
    item["signedIn"] = signed_in;
    item["localApp"] = row->local_app;
    // The app's status is looked up only for rows with a local app; the others carry null.
    item["availability"] = row->local_app ? plugins::local_app_status_value(plugins::catalogue_app_status(row->id))
                                          : json(nullptr);
    item["documentProvider"] = row->document_provider;
    items.push_back(std::move(item));
  }
  return items;
}

// Lists the clients under the clients lock, so it must be called after an operation has released
// that lock. `error` is the failure of the caller's own step, if there was one.
json build_full_plugins_state(plugins::SignInStore& sign_ins, const fs::path& data_dir,
                              const std::optional<std::string>& error) {
  const auto home = detect_home();
  const std::string bridge = plugins::bridge_script_path(data_dir);
  const auto enabled = plugins::enabled_plugin_ids(data_dir);
  const auto runtime = mcp_config::find_bridge_runtime(integrations::process_env());

  // There may be no gateway, so the pointer is tested before its revision is asked for.
  auto gateway = plugins::current_gateway();
  const auto discovered = plugins::process_caller_registry().list_discovered_clients(gateway ? gateway->revision() : "");

  std::optional<std::string> shown = error;
  std::vector<ClientStatus> clients;
  if (auto listed = list_mcp_clients(data_dir, bridge)) {
    clients = std::move(*listed);
  } else {
    // Keeps the operation's own failure too: a registration that failed must not vanish.
    shown = error ? *error + "\n" + listed.error().message : listed.error().message;
  }

  // Without a home folder there are no agent rows, and discovered clients without a registration
  // id all go to the separate list.
  std::vector<AgentRow> agents;
  if (home)
    for (auto& c : mcp_config::list_agent_connections(*home, integrations::process_env(), bridge))
      agents.push_back(AgentRow{std::move(c), std::nullopt});

  // Must come before the rows below are built, since they read the activity it fills in.
  const auto rest = attach_client_activity(clients, agents, discovered);

  json agent_rows = json::array();
  for (const auto& a : agents) {
    json row = mcp_config::agent_connection_json(a.connection);
    row["lastSeen"] = a.activity ? json(a.activity->last_seen) : json(nullptr);
    row["activity"] = a.activity ? plugins::discovered_client_json(*a.activity) : json(nullptr);
    agent_rows.push_back(std::move(row));
  }
  json client_rows = json::array();
  for (const auto& c : clients) client_rows.push_back(client_status_json(c));
  json discovered_rows = json::array();
  for (const auto& d : rest) discovered_rows.push_back(plugins::discovered_client_json(d));
  json grants = json::array();
  for (const auto& g : plugins::load_app_grants(data_dir)) {
    json grant = json::object();
    grant["app"] = g.app;
    grant["projectId"] = g.project_id;
    grants.push_back(std::move(grant));
  }

  json state = json::object();
  state["plugins"] = plugin_items_json(sign_ins, plugins::load_plugin_catalogue(), enabled);
  state["agents"] = std::move(agent_rows);
  state["clients"] = std::move(client_rows);
  state["discoveredClients"] = std::move(discovered_rows);
  state["runtime"] = runtime ? json(*runtime) : json(nullptr);
  state["agentsConnected"] = plugins::load_agents_connected(data_dir);
  state["filesEnabled"] = plugins::plugin_files_enabled(data_dir);
  state["filesAccess"] = plugins::plugin_file_access_mode(data_dir);
  state["appGrants"] = std::move(grants);
  state["filesAvailable"] = true;
  state["wordAvailable"] = false;
  // Offers {"mcpServers": {"quillmere": {"args": [script], "command": runtime}}}. It names no
  // client id, so a registered client's file holding exactly this entry counts as another
  // connection's.
  if (runtime) {
    json entry = json::object();
    // json::array makes sure that the single path becomes a list with one element.
    entry["args"] = json::array({bridge});
    entry["command"] = *runtime;
    json servers = json::object();
    servers["quillmere"] = std::move(entry);
    json config = json::object();
    config["mcpServers"] = std::move(servers);
    state["bridgeConfig"] = std::move(config);
  } else {
    state["bridgeConfig"] = nullptr;
  }
  state["error"] = shown ? json(*shown) : json(nullptr);
  return state;
}

}  // namespace qm::plugin_registry
