#pragma once
// The MCP servers the installed agents already use, per configuration file
// and scope ("user", Claude Code's per-project "local", a project's own files),
// and adding or removing one of them through the text-keeping editors.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "plugins/mcp_config/agent_table.h"

namespace qm::mcp_config {

struct McpServerLocation {
  std::filesystem::path path;
  std::vector<std::string> key_path;  // empty for TOML
  std::string agent;
  std::string agent_name;
  std::string scope;
  bool toml = false;
  std::optional<EntryStyle> style;
};

std::vector<McpServerLocation> list_mcp_server_locations(const std::filesystem::path& home, const EnvLookup& env,
                                                         const std::optional<std::string>& project);
// {"servers": [...], "agents": [...]}; never fails.
fw::json read_mcp_servers(const std::filesystem::path& home, const EnvLookup& env,
                          const std::optional<std::string>& project);

Status remove_mcp_server(const std::filesystem::path& home, const EnvLookup& env,
                         const std::optional<std::string>& project, const std::string& agent,
                         const std::string& scope, const std::string& name);

struct NewServer {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
};
// The `server` argument: an object with exactly these keys (others ignored) or
// an array of five in this order.
Result<NewServer> read_new_server(const fw::json& value);

using FailureList = std::vector<std::pair<std::string, std::string>>;
FailureList add_mcp_server(const std::filesystem::path& home, const EnvLookup& env,
                           const std::vector<std::string>& agents, const NewServer& server);
Status write_mcp_server(const std::string& agent, const McpServerLocation& location, const NewServer& server);

}  // namespace qm::mcp_config
