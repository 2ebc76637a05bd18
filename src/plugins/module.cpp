#include "plugins/module.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/provider_store.h"
#include "framework/json.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/request_cancellation.h"
#include "plugins/file_access/file_commands.h"
#include "plugins/gateway/agent_recognition.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/mcp_config/module.h"
#include "plugins/registry/client_registry.h"
#include "plugins/registry/plugins_page_state.h"
#include "plugins/signin/plugin_enabling.h"
#include "plugins/views/view_commands.h"
#include "terminal/session_observers.h"

namespace qm::plugins {

namespace {
std::vector<fw::CommandEntry> plugin_commands() {
  // The page's commands answer the registry's whole state.
  const PluginsPage page{.state = plugin_registry::build_full_plugins_state,
                         .app_status = [](const std::string& id) { return catalogue_app_status(id); }};
  auto all = plugin_view_commands();
  auto files = file_access_commands(page);
  all.insert(all.end(), files.begin(), files.end());
  auto sign_in = sign_in_commands(page);
  all.insert(all.end(), sign_in.begin(), sign_in.end());
  return all;
}

// Everything the process's gateway asks of the folders above it and of the documents area.
std::shared_ptr<const GatewayNeighbours> process_neighbours() {
  auto n = std::make_shared<GatewayNeighbours>();
  n->serve_document_request = [](const std::string& url, std::string_view method, std::string_view target,
                                 std::optional<std::string_view> host) -> std::optional<HttpAnswer> {
    auto r = documents::serve_document_request(documents::held_documents_dir(), url, method, target, host);
    if (!r) return std::nullopt;
    return HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
  };
  n->list_mcp_clients = [](const std::filesystem::path& data_dir,
                           const std::string& bridge) -> Result<std::vector<RegisteredClient>> {
    std::vector<RegisteredClient> out;
    for (const auto& c : TRY(plugin_registry::list_mcp_clients(data_dir, bridge)))
      out.push_back({c.client.id, c.registered});
    return out;
  };
  mcp_config::add_agent_table(*n);
  add_plugin_paths(*n);
  add_file_access(*n);
  n->inflight = make_inflight_requests();
  n->app_tools = make_gateway_app_tools();
  return n;
}

// Documents are served through the gateway, which they start for their origins.
void wire_documents() {
  documents::set_gateway_starter([](const fw::App& app) -> Result<std::string> {
    auto base = TRY(ensure_app_data_dir());
    std::error_code ec;
    std::filesystem::create_directories(base / "plugins", ec);
    if (ec) return fail(ec.message());
    auto gateway = TRY(start_plugin_gateway(app, base / "plugins"));
    return gateway->url;
  });
}
}  // namespace

fw::Module plugins_module() {
  return {
      .name = "plugins",
      .commands = plugin_commands(),
      .on_start =
          [](const fw::StartInputs&) {
            set_process_gateway_neighbours(process_neighbours());
            expire_views_with_terminals();
            install_sign_in_store();
            terminal::set_agent_recogniser(
                [](std::string_view name, std::string_view exe, const std::vector<std::string>& cmdline) {
                  return identify_agent_cli(name, exe, cmdline);
                });
            wire_documents();
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            start_plugins_startup_thread(app);
            return {};
          },
      .gateway_url = []() -> std::optional<std::string> {
        if (auto gateway = current_gateway()) return gateway->url;
        return std::nullopt;
      },
  };
}

}  // namespace qm::plugins
