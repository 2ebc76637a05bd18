/*
 * Builds a set of gateway neighbours that own nothing: lookups succeed with empty answers, while
 * exchanges with a plug-in fail with a fixed sentence. Callers thus take their ordinary "nothing
 * there" paths.
 */
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {
namespace {

class NoInflight final : public InflightRequests {
 public:
  std::shared_ptr<Registration> register_request(std::optional<uint32_t>, const wjson&, UniqueFd) override {
    // Callers get no registration to hold; unregister_request below ignores its argument, so
    // handing this null back is harmless.
    return nullptr;
  }
  void cancel_request(uint32_t, const wjson&) override {}
  void unregister_request(const std::shared_ptr<Registration>&) override {}
};

// A plug-in whose sessions have no owner yet: every exchange fails.
class UnavailableSession final : public UpstreamSession {
 public:
  Result<wjson> upstream_request(const std::string&, const wjson&, std::chrono::seconds) override { return gone(); }
  // The result holds a vector here, so gone() does not fit; the text is the same.
  Result<std::vector<wjson>> list_upstream_tools() override { return fail(kText); }
  Result<wjson> find_upstream_tool(const std::string&) override { return gone(); }
  Result<wjson> read_view_resource(const std::string&) override { return gone(); }
  std::optional<std::string> upstream_instructions() override { return std::nullopt; }

 private:
  static constexpr const char* kText = "The plugin is not available.";
  static Result<wjson> gone() { return fail(kText); }
};

}  // namespace

GatewayNeighbours empty_neighbours() {
  GatewayNeighbours n;
  n.serve_document_request = [](const std::string&, std::string_view, std::string_view,
                                std::optional<std::string_view>) -> std::optional<HttpAnswer> { return std::nullopt; };
  // An empty list is a success, not a failure: CallerRegistry::client_is_connected then finds no
  // matching id and answers false.
  n.list_mcp_clients = [](const std::filesystem::path&, const std::string&) -> Result<std::vector<RegisteredClient>> {
    return std::vector<RegisteredClient>{};
  };
  // With no targets, client_is_connected never gets as far as reading or checking a configuration.
  n.agent_config_targets = [](const std::filesystem::path&) { return std::vector<AgentConfigTarget>{}; };
  n.read_config_text = [](const std::filesystem::path&) -> Result<std::string> { return std::string(); };
  n.check_agent_registration = [](const AgentConfigTarget&, std::string_view, const std::string&) {
    return AgentRegistration{};
  };
  n.enabled_plugins = [](const std::filesystem::path&) { return std::vector<std::shared_ptr<const PluginSpec>>{}; };
  n.find_catalogue_plugin = [](std::string_view) { return std::shared_ptr<const PluginSpec>(); };
  n.plugin_files_not_off = [](const std::filesystem::path&) { return false; };
  n.load_agents_connected = [](const std::filesystem::path&) { return false; };
  n.inflight = std::make_shared<NoInflight>();
  // A null scope means the terminal has no file scope, whatever the flag says.
  n.lookup_terminal_file_scope = [](const std::optional<std::string>&, bool) { return ScopeRef(); };
  // Never null, so a caller can use the session at once and meets the failure in the result of its
  // request.
  n.upstream_session = [](const PluginGateway&, const std::shared_ptr<const PluginSpec>&, const std::string&) {
    return std::shared_ptr<UpstreamSession>(std::make_shared<UnavailableSession>());
  };
  // `app_tools`, `views` and `call_file_tool` are still unset here; calling an empty std::function
  // throws, so test or fill them first.
  return n;
}

}  // namespace qm::plugins
