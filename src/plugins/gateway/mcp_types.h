#pragma once
// The values the gateway's MCP side passes between its steps. JSON here is the
// `fw::sorted_json`: objects the gateway builds are written with their keys
// in byte order, as its clients expect.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::plugins {

// Compact text of a wire value; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_wire(const fw::sorted_json& value);

// A member of an object; null when the value is no object or has no such member.
const fw::sorted_json* object_member(const fw::sorted_json& value, std::string_view key);

// The answer of one MCP method or built-in tool call.
struct McpOutcome {
  bool ok = true;
  fw::sorted_json result;  // when ok
  int32_t code = 0;      // when not ok: the JSON-RPC code
  std::string message;   // when not ok

  static McpOutcome success(fw::sorted_json value) { return {true, std::move(value), 0, {}}; }
  static McpOutcome error(int32_t code, std::string message) { return {false, nullptr, code, std::move(message)}; }
};

// Who asks: the caller identity's terminal and agent.
struct McpCaller {
  std::optional<std::string> terminal;
  std::optional<std::string> agent;
};

// A row of the plug-in catalogue, as far as the gateway reads it.
struct PluginSpec {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::string logo;
  std::string server_url;
  std::string auth = "none";  // "none" | "oauth"
  bool local_app = false;
  std::string view_css;
  std::string homepage;
  std::string terms;
  std::string document_provider;  // "documentProvider"
  std::string mcp;                // the app's own MCP server command line
};

// The MCP client state of one remote plug-in in one terminal. Implementations
// serialise themselves; every operation may block on the network.
class UpstreamSession {
 public:
  virtual ~UpstreamSession() = default;
  // The JSON-RPC result, or a sentence.
  virtual Result<fw::sorted_json> upstream_request(const std::string& method, const fw::sorted_json& params,
                                                   std::chrono::seconds limit) = 0;
  virtual Result<std::vector<fw::sorted_json>> list_upstream_tools() = 0;
  virtual Result<fw::sorted_json> find_upstream_tool(const std::string& name) = 0;
  virtual Result<fw::sorted_json> read_view_resource(const std::string& uri) = 0;
  virtual std::optional<std::string> upstream_instructions() = 0;
};

// One remote plug-in offered to a caller.
struct EnabledPlugin {
  std::shared_ptr<const PluginSpec> plugin;
  std::shared_ptr<UpstreamSession> session;
};

// A terminal's registered file scope. Owned by file access; the gateway only
// passes it on.
struct RegisteredScope;
using ScopeRef = std::shared_ptr<const RegisteredScope>;

}  // namespace qm::plugins
