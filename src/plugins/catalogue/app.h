#pragma once
// An installed desktop application as the app area passes it around.
#include <optional>
#include <string>
#include <vector>

#include "framework/json_fwd.h"

namespace qm::plugins {

struct AppMcpCommand {
  std::string command;  // full path of the program serving the app's MCP server
  std::vector<std::string> args;
  bool operator==(const AppMcpCommand&) const = default;
};

struct App {
  std::string id;
  std::string name;
  std::string prog_id;     // "progId"; empty for an app reached through its MCP server
  std::string executable;  // the program whose windows belong to the app
  std::optional<AppMcpCommand> mcp;
  // What a start passes after the program (a desktop entry's Exec arguments).
  std::vector<std::string> launch_args = {};
  bool operator==(const App&) const = default;
  std::string driver() const { return mcp ? "mcp" : "com"; }
};

// {"id", "name", "progId", "executable"}
fw::json app_list_form(const App& app);
// The list form plus "driver".
fw::json app_values_with_driver(const std::vector<App>& apps);

}  // namespace qm::plugins
