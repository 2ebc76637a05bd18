#pragma once
// The program's own MCP server ("quillmere", the bridge script run by node or
// bun) inside agents' configuration files: reading it, deciding whether it is
// this install's and switched on, writing it in each agent's entry shape, and
// taking it out again. An entry we did not write is never changed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/mcp_config/agent_table.h"

namespace qm::mcp_config {

inline constexpr std::string_view kAnotherInstall = "Another install already registered a \"quillmere\" server here";
inline constexpr std::string_view kBridgeDisabled = "The quillmere MCP server is disabled in this agent's configuration";
inline constexpr std::string_view kNoRuntime = "Plugins need Node.js or Bun to connect agents";

// The entry under the format's key (or mcp_servers.quillmere), nothing when absent.
Result<std::optional<fw::sorted_json>> read_bridge_entry(const ConfigFormat& format, std::string_view text);
// "args"[0], else "command"[1] (OpenCode), byte-equal to the script path.
bool runs_bridge(const fw::sorted_json& entry, std::string_view script_path);
// Registered, not registered, or why neither (another install's entry, a switched-off one, a broken file).
Result<bool> check_agent_registration(const ConfigFormat& format, std::string_view text, std::string_view script_path);

fw::sorted_json build_bridge_entry(EntryStyle style, const std::string& command, const std::vector<std::string>& args);
std::optional<fw::sorted_json> pi_bridge_extras(const AgentConfigTarget& target);
Result<std::string> set_bridge_entry(std::string_view text, const ConfigFormat& format, bool registered,
                                     const std::optional<fw::sorted_json>& defaults, const std::string& command,
                                     const std::vector<std::string>& args);
Status register_bridge_in_config(const std::filesystem::path& path, const ConfigFormat& format,
                                 const std::string& command, const std::vector<std::string>& args,
                                 const std::optional<fw::sorted_json>& defaults);
Result<std::string> remove_target_bridge_entry(std::string_view text, const ConfigFormat& format);

// "node" when an absolute PATH folder holds an executable node; else bun's
// path there, as found (not resolved: version managers swap links). Empty or
// relative PATH entries are skipped: they mean the working folder.
std::optional<std::string> find_bridge_runtime(const EnvLookup& env);

struct AgentConnection {
  std::string id;
  std::string name;
  std::string config_path;
  bool registered = false;
  std::optional<std::string> error;
};
AgentConnection agent_connection_record(const AgentConfigTarget& target, bool registered,
                                        std::optional<std::string> error);
// Keys "id", "name", "configPath", "registered", "error", "lastSeen", "activity".
fw::json agent_connection_json(const AgentConnection& row);

std::vector<AgentConnection> list_agent_connections(const std::filesystem::path& home, const EnvLookup& env,
                                                    std::string_view script_path);
std::vector<AgentConnection> connect_agent_configs(const std::filesystem::path& home, const EnvLookup& env,
                                                   const std::string& runtime, const std::string& script_path);
// Registering the bridge with the agents, over the process's environment.
plugins::AgentConfigWriter process_agent_config_writer();

// Registered external MCP clients (the client registry's area, above this one).
struct McpClientRow {
  std::string id;
  bool registered = false;
};
class McpClientRegistry {
 public:
  virtual ~McpClientRegistry() = default;
  virtual Result<std::vector<McpClientRow>> list_mcp_clients(const std::filesystem::path& data_dir,
                                                             const std::string& script_path) = 0;
  virtual Status set_client_connected(const std::filesystem::path& data_dir, const std::string& id,
                                      const std::string& script_path, bool connect) = 0;
};
// Takes this install's bridge out of every installed agent and registered
// client, records agents as not connected and switches file access off. One
// result per agent, per registered client (or one for a client list that
// cannot be read), then one for the settings.
std::vector<Status> disconnect_all_agents(const std::filesystem::path& home, const EnvLookup& env,
                                          const std::filesystem::path& data_dir, McpClientRegistry& clients);

}  // namespace qm::mcp_config
