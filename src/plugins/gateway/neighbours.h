#pragma once
// What the gateway asks of the folders above it and of areas built beside it:
// documents, the MCP client registry, agent configurations, plug-in settings
// and desktop apps, file scopes and file tools, upstream sessions and plug-in
// views. Every gateway is built with all of them: the process's by the area's
// module, those of tests and benchmarks with doubles.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/unique_fd.h"
#include "plugins/gateway/http_wire.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct PluginGateway;

// A complete HTTP answer made by someone other than the gateway's routes.
struct HttpAnswer {
  std::string status;
  HttpHeaders headers;
  std::string body;
};

// A registered external MCP client.
struct RegisteredClient {
  std::string id;           // the registration id (a hyphenated UUID)
  bool registered = false;  // its own configuration holds its bridge entry
};

// How an agent's configuration file holds its MCP servers.
enum class EntryStyle { Plain, Typed, Copilot, OpenCode };
struct ConfigFormat {
  bool toml = false;
  EntryStyle style = EntryStyle::Plain;  // JSON only
  std::string key;                       // JSON only: one member name, even with a dot in it
};

// One agent's MCP configuration file, as far as caller identification reads it.
struct AgentConfigTarget {
  std::string id;
  std::vector<std::filesystem::path> detection_dirs;
  std::filesystem::path config_file;
  ConfigFormat format;
};

struct AgentRegistration {
  bool registered = false;
  std::optional<std::string> error;
};

// Requests in flight, so a "notifications/cancelled" or a client that goes
// away can stop them. Keys are (verified process id, JSON-RPC id).
class InflightRequests {
 public:
  struct Registration;
  virtual ~InflightRequests() = default;
  // `connection` is the client connection (or -1), open until the request is
  // unregistered; whatever must outlive that duplicates it. Never fails.
  virtual std::shared_ptr<Registration> register_request(std::optional<uint32_t> pid, const fw::sorted_json& id,
                                                         int connection) = 0;
  virtual void cancel_request(uint32_t pid, const fw::sorted_json& request_id) = 0;
  virtual void unregister_request(const std::shared_ptr<Registration>& registration) = 0;
};

// The desktop-app tools.
class AppTools {
 public:
  virtual ~AppTools() = default;
  virtual std::vector<fw::sorted_json> script_tool_definitions() = 0;  // quillmere_list_apps, quillmere_app_script
  virtual std::vector<fw::sorted_json> mcp_tool_definitions() = 0;     // quillmere_app_tools, quillmere_app_call
  virtual McpOutcome handle_script_tool_call(const fw::sorted_json& params, const ScopeRef& scope,
                                             const PluginGateway& gw) = 0;
  virtual McpOutcome handle_mcp_tool_call(const fw::sorted_json& params, const ScopeRef& scope,
                                          const PluginGateway& gw) = 0;
};

// What the view of a tool call reported before its answer went back.
struct ViewReport {
  bool has_view = false;
  std::optional<fw::sorted_json> model_context;
  bool opened = false;
};

// Plug-in views: the branch of a tool call whose tool has a view, the model
// contexts views report, the shaping of results with those reports, and the
// pages served under "/view/".
class PluginViews {
 public:
  virtual ~PluginViews() = default;
  virtual std::optional<fw::sorted_json> take_model_context(const std::string& plugin_id,
                                                            const std::string& terminal) = 0;
  struct ViewCall {
    Result<fw::sorted_json> result;  // the upstream answer, or its failure text
    ViewReport report;
  };
  // A call of a tool that has a view (its resource was read: `resource`). An
  // error outcome ends the call before anything was forwarded.
  virtual std::variant<ViewCall, McpOutcome> call_with_view(const EnabledPlugin& plugin, const McpCaller& caller,
                                                            const fw::sorted_json& definition,
                                                            const fw::sorted_json& forwarded,
                                                            const fw::sorted_json& resource,
                                                            const PluginGateway& gw) = 0;
  virtual fw::sorted_json attach_view_reports(fw::sorted_json result, const std::optional<fw::sorted_json>& prior,
                                              const ViewReport& report, const std::string& plugin_name,
                                              bool has_output_schema) = 0;
  virtual HttpAnswer serve_view(const PluginGateway& gw, std::string_view view_id,
                                std::optional<std::string_view> host) = 0;
};

struct GatewayNeighbours {
  // Documents: a complete answer for document and provider origins, else nothing.
  std::function<std::optional<HttpAnswer>(const std::string& gateway_url, std::string_view method,
                                          std::string_view target, std::optional<std::string_view> host)>
      serve_document_request;
  // The same for the accept thread, or nothing also when the answer would need
  // a long read (the request then takes the usual way). Unset: never at once.
  std::function<std::optional<HttpAnswer>(const std::string& gateway_url, std::string_view method,
                                          std::string_view target, std::optional<std::string_view> host)>
      serve_document_request_at_once;
  // The MCP client registry.
  std::function<Result<std::vector<RegisteredClient>>(const std::filesystem::path& data_dir,
                                                      const std::string& bridge_path)>
      list_mcp_clients;
  // Agent MCP configurations.
  std::function<std::vector<AgentConfigTarget>(const std::filesystem::path& home)> agent_config_targets;
  std::function<Result<std::string>(const std::filesystem::path& file)> read_config_text;
  std::function<AgentRegistration(const AgentConfigTarget& target, std::string_view text,
                                  const std::string& bridge_path)>
      check_agent_registration;
  // Plug-in settings and the catalogue.
  std::function<std::vector<std::shared_ptr<const PluginSpec>>(const std::filesystem::path& data_dir)>
      enabled_plugins;
  std::function<std::shared_ptr<const PluginSpec>(std::string_view id)> find_catalogue_plugin;
  std::function<bool(const std::filesystem::path& data_dir)> plugin_files_not_off;
  std::function<bool(const std::filesystem::path& data_dir)> load_agents_connected;
  std::shared_ptr<InflightRequests> inflight;
  std::shared_ptr<AppTools> app_tools;
  // File access.
  std::function<ScopeRef(const std::optional<std::string>& terminal, bool client_allowed)> lookup_terminal_file_scope;
  std::function<McpOutcome(const fw::sorted_json& params, const ScopeRef& scope, const PluginGateway& gw)>
      call_file_tool;
  // Upstream sessions; never fails, sends nothing.
  std::function<std::shared_ptr<UpstreamSession>(const PluginGateway& gw, const std::shared_ptr<const PluginSpec>& plugin,
                                                 const std::string& terminal)>
      upstream_session;
  std::shared_ptr<PluginViews> views;
};

}  // namespace qm::plugins
