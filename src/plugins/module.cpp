#include "plugins/module.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "documents/document_open.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/provider_store.h"
#include "documents/provider_templates.h"
#include "framework/json.h"
#include "plugins/file_access/document_requests.h"
#include "plugins/file_access/file_commands.h"
#include "plugins/gateway/agent_recognition.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/signin/plugin_enabling.h"
#include "plugins/views/view_commands.h"
#include "terminal/session_observers.h"

namespace qm::plugins {

namespace {
std::vector<fw::CommandEntry> plugin_commands() {
  auto all = plugin_view_commands();
  auto files = file_access_commands();
  all.insert(all.end(), files.begin(), files.end());
  auto sign_in = sign_in_commands();
  all.insert(all.end(), sign_in.begin(), sign_in.end());
  return all;
}

// The file tools' document requests, answered by the documents area.
class DocumentsForFileTools final : public DocumentRequests {
 public:
  Result<DocumentTemplate> create_file_from_template(const std::string& extension) override {
    auto t = TRY(documents::create_file_from_template(extension));
    return DocumentTemplate{std::move(t.bytes), std::move(t.provider_id)};
  }
  Result<wjson> request_document_open(const std::string& project_id, const std::string& session_id,
                                      const std::string& path, const std::string& bytes) override {
    auto answer = TRY(documents::request_document_open(project_id, session_id, path, bytes));
    return wjson::parse(fw::dump_json(answer));
  }
  Result<wjson> request_document_operation(const std::string& project_id, const std::string& session_id,
                                           const std::string& path, const std::string& operation,
                                           const wjson& arguments, bool save) override {
    auto answer = TRY(documents::request_document_operation(project_id, session_id, path, operation,
                                                            fw::json::parse(arguments.dump()), save));
    return wjson::parse(fw::dump_json(answer));
  }
};

// Documents are served through the gateway, which they start for their origins.
void wire_documents() {
  install_document_requests(std::make_shared<DocumentsForFileTools>());
  configure_gateway_neighbours([](GatewayNeighbours& n) {
    n.serve_document_request = [](const std::string& url, std::string_view method, std::string_view target,
                                  std::optional<std::string_view> host) -> std::optional<HttpAnswer> {
      auto r = documents::serve_document_request(documents::held_documents_dir(), url, method, target, host);
      if (!r) return std::nullopt;
      return HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
    };
  });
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
            install_plugin_paths();
            install_sign_in_store();
            wire_file_access_into_gateway();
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
