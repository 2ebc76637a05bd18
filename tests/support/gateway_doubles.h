/*
 * Builds a full set of inert collaborators for a plug-in gateway. quiet_neighbours fills the
 * struct with lambdas that return empty values and with fresh instances of the small classes here,
 * so two sets share no objects. Calls to built-in tools are routed back into the gateway's own
 * plug-in request handler, while work that needs a plug-in session ends in an error result.
 * Members have to be replaced on the value from quiet_neighbours, since quiet_gateway_neighbours
 * hands out a shared const copy.
 */
#pragma once
// Neighbours for gateways of tests and benchmarks: every member is set and
// finds nothing. Built-in tools are left to the plug-in methods (which know no
// such tool), views show nothing and plug-in sessions fail. A test replaces the
// members it exercises.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_mcp.h"

namespace qm::test {

namespace gateway_doubles {

using plugins::McpOutcome;
using plugins::PluginGateway;
using plugins::ScopeRef;

class NoInflight final : public plugins::InflightRequests {
 public:
  // A null registration is handed out, so nothing is tracked. The two methods below ignore their
  // arguments and therefore accept that null back.
  std::shared_ptr<Registration> register_request(std::optional<uint32_t>, const fw::sorted_json&, int) override {
    return nullptr;
  }
  void cancel_request(uint32_t, const fw::sorted_json&) override {}
  void unregister_request(const std::shared_ptr<Registration>&) override {}
};

// Re-enters the plug-in handler with a default caller and an empty fourth argument, so the outcome
// is the one the real handler gives and not one made up here. The caller and scope of the original
// call do not reach it.
inline McpOutcome no_such_tool(const fw::sorted_json& params, const PluginGateway& gw) {
  return plugins::handle_plugin_mcp_request("tools/call", params, plugins::McpCaller{}, {}, gw);
}

class NoAppTools final : public plugins::AppTools {
 public:
  // The empty lists agree with the handlers below: no built-in tool is announced, and none is
  // recognised when called.
  std::vector<fw::sorted_json> script_tool_definitions() override { return {}; }
  std::vector<fw::sorted_json> mcp_tool_definitions() override { return {}; }
  McpOutcome handle_script_tool_call(const fw::sorted_json& params, const ScopeRef&, const PluginGateway& gw) override {
    return no_such_tool(params, gw);
  }
  McpOutcome handle_mcp_tool_call(const fw::sorted_json& params, const ScopeRef&, const PluginGateway& gw) override {
    return no_such_tool(params, gw);
  }
};

// A tool with a view is called like any other; nothing is reported.
class NoViews final : public plugins::PluginViews {
 public:
  std::optional<fw::sorted_json> take_model_context(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  // The ViewCall alternative is returned whatever the session answers: the upstream result goes in
  // unexamined, so a failed session call is still a ViewCall and not an McpOutcome. plugin.session
  // is dereferenced without a check, so the plug-in must carry a session.
  std::variant<ViewCall, McpOutcome> call_with_view(const plugins::EnabledPlugin& plugin, const plugins::McpCaller&,
                                                    const fw::sorted_json&, const fw::sorted_json& forwarded,
                                                    const fw::sorted_json&, const PluginGateway&) override {
    return ViewCall{plugin.session->upstream_request("tools/call", forwarded, plugins::kForwardedCallLimit), {}};
  }
  // The result passes through unchanged, whatever the report says, so a test sees exactly what the
  // upstream call gave.
  fw::sorted_json attach_view_reports(fw::sorted_json result, const std::optional<fw::sorted_json>&,
                                     const plugins::ViewReport&, const std::string&, bool) override {
    return result;
  }
  plugins::HttpAnswer serve_view(const PluginGateway&, std::string_view, std::optional<std::string_view>) override {
    return {"404 Not Found", {}, {}};
  }
};

// A plug-in whose sessions have no owner: every exchange fails.
class UnavailableSession final : public plugins::UpstreamSession {
 public:
  Result<fw::sorted_json> upstream_request(const std::string&, const fw::sorted_json&, std::chrono::seconds) override {
    return gone();
  }
  Result<std::vector<fw::sorted_json>> list_upstream_tools() override { return fail(kText); }
  Result<fw::sorted_json> find_upstream_tool(const std::string&) override { return gone(); }
  Result<fw::sorted_json> read_view_resource(const std::string&) override { return gone(); }
  // This return type has no room for an error, so an unavailable plug-in shows as one without
  // instructions.
  std::optional<std::string> upstream_instructions() override { return std::nullopt; }

 private:
  static constexpr const char* kText = "The plugin is not available.";
  // Covers the methods that yield a single JSON value. list_upstream_tools has another result type
  // and so calls fail itself, with the same text.
  static Result<fw::sorted_json> gone() { return fail(kText); }
};

}  // namespace gateway_doubles

// Returned by value so that a test can overwrite members before it shares the set with a gateway.
inline plugins::GatewayNeighbours quiet_neighbours() {
  using namespace plugins;
  GatewayNeighbours n;
  // An empty optional means no answer at all, unlike NoViews::serve_view, which does answer, with
  // a 404.
  n.serve_document_request = [](const std::string&, std::string_view, std::string_view,
                                std::optional<std::string_view>) -> std::optional<HttpAnswer> { return std::nullopt; };
  n.list_mcp_clients = [](const std::filesystem::path&, const std::string&) -> Result<std::vector<RegisteredClient>> {
    return std::vector<RegisteredClient>{};
  };
  n.agent_config_targets = [](const std::filesystem::path&) { return std::vector<AgentConfigTarget>{}; };
  // Reading succeeds with empty text for any path, so the disk is not touched and no error branch
  // is taken.
  n.read_config_text = [](const std::filesystem::path&) -> Result<std::string> { return std::string(); };
  n.check_agent_registration = [](const AgentConfigTarget&, std::string_view, const std::string&) {
    return AgentRegistration{};
  };
  n.enabled_plugins = [](const std::filesystem::path&) { return std::vector<std::shared_ptr<const PluginSpec>>{}; };
  // The null pointer stands for a plug-in that is not in the catalogue.
  n.find_catalogue_plugin = [](std::string_view) { return std::shared_ptr<const PluginSpec>(); };
  n.plugin_files_not_off = [](const std::filesystem::path&) { return false; };
  n.load_agents_connected = [](const std::filesystem::path&) { return false; };
  n.inflight = std::make_shared<gateway_doubles::NoInflight>();
  n.app_tools = std::make_shared<gateway_doubles::NoAppTools>();
  n.lookup_terminal_file_scope = [](const std::optional<std::string>&, bool) { return ScopeRef(); };
  n.call_file_tool = [](const fw::sorted_json& params, const ScopeRef&, const PluginGateway& gw) {
    return gateway_doubles::no_such_tool(params, gw);
  };
  // Each call makes a new, non-null session, so the failure appears at the first request and not
  // while the session is being looked up.
  n.upstream_session = [](const PluginGateway&, const std::shared_ptr<const PluginSpec>&, const std::string&) {
    return std::shared_ptr<UpstreamSession>(std::make_shared<gateway_doubles::UnavailableSession>());
  };
  n.views = std::make_shared<gateway_doubles::NoViews>();
  return n;
}

inline std::shared_ptr<const plugins::GatewayNeighbours> quiet_gateway_neighbours() {
  return std::make_shared<const plugins::GatewayNeighbours>(quiet_neighbours());
}

}  // namespace qm::test
