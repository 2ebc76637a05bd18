/*
 * Offers the commands that list, add and remove MCP servers in the agents' configuration files,
 * takes the program's own bridge entries out again when the integrations are removed, and lends
 * the gateway its lookups into the agent table. Each command finds the home folder and the process
 * environment anew and hands both to the functions that read or edit the files. The two commands
 * that change files check for the main window before they do anything else.
 */
#include "plugins/mcp_config/module.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "framework/json.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/mcp_config/bridge_registration.h"
#include "plugins/mcp_config/config_file_edit.h"
#include "plugins/mcp_config/mcp_servers.h"

namespace qm::mcp_config {
namespace {
namespace fs = std::filesystem;
using fw::Args;
using fw::CommandContext;
using K = fw::CommandKind;

constexpr std::string_view kMainWindowOnly = "Only the main app window can change agent configurations.";
constexpr const char* kNoHome = "Could not determine the home folder.";

Result<NewServer> read_server_arg(const fw::json& value) { return read_new_server(value); }

// The only argument typed as optional: list and remove pass it on, present or not, while add takes
// no project.
const fw::Arg<std::optional<std::string>> kProject{"project"};
const fw::Arg<std::string> kAgent{"agent"};
const fw::Arg<std::string> kScope{"scope"};
const fw::Arg<std::string> kName{"name"};
const fw::Arg<std::vector<std::string>> kAgents{"agents"};
const fw::Arg<NewServer> kServer{"server", read_server_arg};

Result<fw::json> mcp_servers_list(CommandContext&, const Args& args) {
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  return read_mcp_servers(*home, integrations::process_env(), args[kProject]);
}

Result<fw::json> mcp_server_remove(CommandContext& ctx, const Args& args) {
  // Other windows show outside pages; only the main one edits agents' files.
  TRY_STATUS(fw::require_main_window(ctx, kMainWindowOnly));
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  auto env = integrations::process_env();
  TRY_STATUS(remove_mcp_server(*home, env, args[kProject], args[kAgent], args[kScope], args[kName]));
  // Read again after the edit, with the same environment, so the answer shows the files as they
  // now stand.
  return read_mcp_servers(*home, env, args[kProject]);
}

Result<fw::json> mcp_server_add(CommandContext& ctx, const Args& args) {
  // An added server is a program every chosen agent runs.
  TRY_STATUS(fw::require_main_window(ctx, kMainWindowOnly));
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  fw::json answer = fw::json::array();
  // A failure for one agent is data, not an error of the command: each pair becomes a two-element
  // array, so one failing agent gives [[label, message]] and no failures give [].
  for (const auto& [label, message] : add_mcp_server(*home, integrations::process_env(), args[kAgents], args[kServer]))
    answer.push_back(fw::json::array({label, message}));
  return answer;
}

std::vector<std::string> remove_bridge_everywhere(McpClientRegistry& clients, const fs::path& home,
                                                  const std::optional<fs::path>& given) {
  // Resolved as the commands resolve it, so the bridge goes on every platform.
  std::optional<fs::path> data_dir = given;
  if (!data_dir)
    if (auto base = app_data_dir()) data_dir = *base / "plugins";
  // The result is a list of messages, so an unresolved folder is reported as one of them and no
  // agent is touched.
  if (!data_dir) return {"the application-data folder could not be resolved"};
  std::vector<std::string> messages;
  for (const auto& r : disconnect_all_agents(home, integrations::process_env(), *data_dir, clients))
    if (!r) messages.push_back(r.error().message);
  return messages;
}

}  // namespace

void add_agent_table(plugins::GatewayNeighbours& n) {
  n.agent_config_targets = [](const fs::path& home) {
    std::vector<plugins::AgentConfigTarget> out;
    for (auto& t : agent_config_targets(home, integrations::process_env()))
      out.push_back({std::move(t.id), std::move(t.detection_dirs), std::move(t.config_file), std::move(t.format)});
    return out;
  };
  n.read_config_text = [](const fs::path& file) { return read_config_text(file); };
  n.check_agent_registration = [](const plugins::AgentConfigTarget& target, std::string_view text,
                                  const std::string& bridge) -> plugins::AgentRegistration {
    // A check that succeeds carries its own yes or no and no message. A failed one passes its
    // message on and counts as registered only when that message equals kBridgeDisabled, so this
    // depends on both sides using the same text.
    auto registered = check_agent_registration(target.format, text, bridge);
    if (registered) return {*registered, std::nullopt};
    // Our own entry switched off still names this install's bridge.
    bool ours = registered.error().message == kBridgeDisabled;
    return {ours, registered.error().message};
  };
}

fw::Module mcp_config_module(std::shared_ptr<McpClientRegistry> clients) {
  return {
      .name = "mcp_config",
      .commands =
          {
              {"mcp_server_add", K::Pooled, {kAgents, kServer}, mcp_server_add},
              {"mcp_server_remove", K::Pooled, {kProject, kAgent, kScope, kName}, mcp_server_remove},
              {"mcp_servers_list", K::Pooled, {kProject}, mcp_servers_list},
          },
      .on_remove_integrations =
          [clients](const fs::path& home, const std::optional<fs::path>& data_dir) {
            // The hook holds the shared pointer, so the registry lives at least as long as the
            // hook does.
            return remove_bridge_everywhere(*clients, home, data_dir);
          },
  };
}

}  // namespace qm::mcp_config
