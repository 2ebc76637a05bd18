/*
 * Answers the plug-ins page's commands. Each body resolves the plug-in data folder, does its work
 * through the client registry or the agent registration, and then builds the whole page state
 * anew, so the page needs no second request after a change. A failed step normally becomes the
 * command's failure; connecting the agents instead shows a failed registration inside the state.
 * The same registry is also handed to the agent configuration area through a small adapter.
 */
#include "plugins/registry/module.h"

#include "core/paths.h"
#include "framework/json.h"
#include "integrations/agent_folders.h"
#include "plugins/file_access/file_commands.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/registry/client_registry.h"
#include "plugins/registry/plugins_page_state.h"
#include "plugins/settings/plugin_settings.h"

namespace qm::plugin_registry {
namespace {
namespace fs = std::filesystem;
using fw::Args;
using fw::CommandContext;
using K = fw::CommandKind;

const fw::Arg<std::string> kClientName{"name"};
const fw::Arg<std::string> kConfigPath{"configPath"};
// Carries its own reader, so the body receives a ClientFormat and not a text.
const fw::Arg<ClientFormat> kFormat{"format", read_client_format};
const fw::Arg<std::string> kClientId{"id"};
const fw::Arg<bool> kEnabled{"enabled"};

Result<fw::json> plugins_state_body(plugins::SignInStore& sign_ins, CommandContext&, const Args&) {
  auto dir = TRY(plugins::plugin_data_dir());
  return build_full_plugins_state(sign_ins, dir, std::nullopt);
}

// The order is deliberate: the script is installed before any agent's configuration names it, and
// the connected mark is set before the agents are registered, so it stays set when that last step
// fails.
Result<fw::json> connect_agents_body(plugins::SignInStore& sign_ins, CommandContext& ctx, const Args&) {
  auto dir = TRY(plugins::plugin_data_dir());
  // Nothing is written without a runtime to run the bridge.
  const auto writer = mcp_config::process_agent_config_writer();
  if (!writer.find_bridge_runtime()) return fail(std::string(mcp_config::kNoRuntime));
  TRY_STATUS(plugins::install_mcp_bridge(ctx.app, dir));
  TRY_STATUS(plugins::set_agents_connected(dir));
  // This only switches access on; with the mode "off" the process setting is left as it was.
  if (plugins::plugin_file_access_mode(dir) != "off") plugins::set_process_file_access_enabled(true);
  // The agents' rows show each one's outcome; a failure of the whole step is shown, not answered.
  std::optional<std::string> error;
  if (auto registered = plugins::register_bridge_with_agents(ctx.app, dir, writer); !registered)
    error = registered.error().message;
  return build_full_plugins_state(sign_ins, dir, error);
}

Result<fw::json> add_client_body(plugins::SignInStore& sign_ins, CommandContext&, const Args& args) {
  auto dir = TRY(plugins::plugin_data_dir());
  const std::string& path = args[kConfigPath];
  // Resolved here only for the comparison with the agents' files. add_mcp_client gets the path as
  // given, because it checks that form for being absolute and for its extension, and resolves it
  // again.
  std::string canonical = TRY(canonical_config_path(path));
  // The agent table is built from the home folder, so without one this check is skipped.
  if (auto home = detect_home()) TRY_STATUS(refuse_agent_managed_path(canonical, *home, integrations::process_env()));
  TRY_STATUS(add_mcp_client(dir, args[kClientName], path, args[kFormat]));
  return build_full_plugins_state(sign_ins, dir, std::nullopt);
}

Result<fw::json> set_client_connected_body(plugins::SignInStore& sign_ins, CommandContext& ctx, const Args& args) {
  auto dir = TRY(plugins::plugin_data_dir());
  const bool enabled = args[kEnabled];
  // The entry runs the script, so it exists before any client can start it.
  if (enabled) TRY_STATUS(plugins::install_mcp_bridge(ctx.app, dir));
  // The script path must be the same text here, in the removal and in the page state: an entry is
  // recognised by exact comparison, and another spelling would make it look foreign.
  TRY_STATUS(set_client_connected(dir, args[kClientId], plugins::bridge_script_path(dir), enabled));
  return build_full_plugins_state(sign_ins, dir, std::nullopt);
}

// The script path is passed although nothing will run it, because it is one of the texts that
// identify the client's own entry.
Result<fw::json> remove_client_body(plugins::SignInStore& sign_ins, CommandContext&, const Args& args) {
  auto dir = TRY(plugins::plugin_data_dir());
  // Removal only takes entries away: no bridge and no runtime needed.
  TRY_STATUS(remove_mcp_client(dir, args[kClientId], plugins::bridge_script_path(dir)));
  return build_full_plugins_state(sign_ins, dir, std::nullopt);
}

// What the lower areas reach the registry through.
class RegistryForAgents final : public mcp_config::McpClientRegistry {
 public:
  // Reduces each status to id and registered. A client whose file could not be read therefore
  // appears as not registered, without its error text.
  Result<std::vector<mcp_config::McpClientRow>> list_mcp_clients(const fs::path& data_dir,
                                                                 const std::string& script_path) override {
    std::vector<mcp_config::McpClientRow> rows;
    // The namespace is needed: the bare name would find this member function and call it again
    // without end.
    for (const auto& c : TRY(plugin_registry::list_mcp_clients(data_dir, script_path)))
      rows.push_back({c.client.id, c.registered});
    return rows;
  }
  Status set_client_connected(const fs::path& data_dir, const std::string& id, const std::string& script_path,
                              bool connect) override {
    // Qualified for the same reason as above. The call takes the clients lock, so the caller must
    // not already hold it.
    return plugin_registry::set_client_connected(data_dir, id, script_path, connect);
  }
};

}  // namespace

// The adapter has no state of its own, so separate instances work on the same file under the same
// lock.
std::shared_ptr<mcp_config::McpClientRegistry> registry_for_agents() { return std::make_shared<RegistryForAgents>(); }

fw::Module plugin_registry_module(std::shared_ptr<plugins::SignInStore> sign_ins) {
  // Each body with the store the page reads its sign-ins from.
  auto with_store = [sign_ins](Result<fw::json> (*body)(plugins::SignInStore&, CommandContext&, const Args&)) {
    // The shared pointer is captured by value, so the store lives as long as the command does. It
    // is dereferenced on every call and must not be null.
    return [sign_ins, body](CommandContext& ctx, const Args& args) { return body(*sign_ins, ctx, args); };
  };
  return {
      .name = "plugin_registry",
      .commands =
          {
              {"plugins_add_client", K::Pooled, {kClientName, kConfigPath, kFormat}, with_store(add_client_body)},
              {"plugins_connect_agents", K::Pooled, {}, with_store(connect_agents_body)},
              {"plugins_remove_client", K::Pooled, {kClientId}, with_store(remove_client_body)},
              {"plugins_set_client_connected", K::Pooled, {kClientId, kEnabled}, with_store(set_client_connected_body)},
              {"plugins_state", K::Pooled, {}, with_store(plugins_state_body)},
          },
  };
}

}  // namespace qm::plugin_registry
