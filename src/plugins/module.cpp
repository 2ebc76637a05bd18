/*
 * Describes the plug-ins area to the application: its commands, its start and setup hooks, and the
 * URL of the running gateway. One set of upstream sessions is created in plugins_module and shared
 * by the commands and the gateway's neighbours, so both work with the same sign-ins. At start the
 * table of neighbour functions is built and handed to the process; through it the gateway reaches
 * documents, client listings, agent configuration and file access. Separately, the documents area
 * can have the gateway started and learn its URL.
 */
#include "plugins/module.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/provider_store.h"
#include "framework/args.h"
#include "framework/json.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/discovery.h"
#include "plugins/apps/request_cancellation.h"
#include "plugins/file_access/file_commands.h"
#include "plugins/file_access/mcp_bridge.h"
#include "plugins/gateway/neighbours.h"
#include "plugins/gateway/plugin_gateway.h"
#include "plugins/mcp_config/module.h"
#include "plugins/registry/client_registry.h"
#include "plugins/registry/plugins_page_state.h"
#include "plugins/signin/plugin_enabling.h"
#include "plugins/views/plugin_views.h"
#include "plugins/views/view_commands.h"
#include "plugins/views/view_requests.h"
#include "terminal/session_observers.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {
using fw::Arg;
using fw::Args;
using fw::CommandContext;
using K = fw::CommandKind;

const Arg<std::string> kCallId{"callId"};
const Arg<std::string> kEvent{"event"};
const Arg<std::string> kMethod{"method"};
const Arg<std::optional<fw::json>> kPayload{"payload"};
const Arg<std::optional<fw::json>> kParams{"params"};
const Arg<std::vector<TerminalFileScope>> kTerminals{"terminals", &read_terminal_scopes};
const Arg<std::vector<std::string>> kDirtyPaths{"dirtyPaths"};
const Arg<std::string> kRequestId{"requestId"};
// The two decision arguments read the same key, each with a reader of its own; a reply command
// lists the one whose type it expects.
const Arg<ConsentDecision> kConsentDecision{"decision", &read_consent_decision};
const Arg<PathDecision> kPathDecision{"decision", &read_path_decision};
const Arg<std::string> kAccess{"access"};
const Arg<std::string> kId{"id"};
const Arg<std::string> kProjectId{"projectId"};
const Arg<bool> kEnabled{"enabled"};

// An argument that was left out reaches the handler as JSON null, so handlers get a value in
// either case.
sorted_json wire(const std::optional<fw::json>& value) { return value ? sorted_json(*value) : sorted_json(nullptr); }

// The lambdas copy the shared pointer, so the sessions live as long as a command that uses them is
// held. page is copied likewise into the commands that need it, since the local one ends with this
// call.
std::vector<fw::CommandEntry> plugin_commands(const std::shared_ptr<UpstreamSessions>& sessions) {
  // The page's commands answer the registry's whole state.
  const PluginsPage page{.state =
                             [sessions](const std::filesystem::path& dir, const std::optional<std::string>& error) {
                               // The sign-ins are fetched when the state is built, not when the
                               // command table is.
                               return plugin_registry::build_full_plugins_state(sessions->sign_ins(), dir, error);
                             },
                         .app_status = [](const std::string& id) { return catalogue_app_status(id); },
                         .register_bridge =
                             [](const fw::App& app, const std::filesystem::path& dir) {
                               return register_bridge_with_agents(app, dir, mcp_config::process_agent_config_writer());
                             }};
  return {
      // Plug-in views.
      {"plugin_prepare_reload", K::Pooled, {kCallId},
       [sessions](CommandContext&, const Args& a) -> Result<fw::json> {
         // Success has nothing to report and answers null; a failed preparation returns its error
         // instead.
         TRY_STATUS(prepare_view_reload(*sessions, a[kCallId]));
         return fw::json(nullptr);
       }},
      {"plugin_view_event", K::InTask, {kCallId, kEvent, kPayload},
       [](CommandContext&, const Args& a) -> Result<fw::json> {
         return fw::json(TRY(plugin_view_event(a[kCallId], a[kEvent], wire(a[kPayload]))));
       }},
      {"plugin_view_request", K::Pooled, {kCallId, kMethod, kParams},
       [sessions](CommandContext&, const Args& a) -> Result<fw::json> {
         return fw::json(TRY(serve_view_request(*sessions, a[kCallId], a[kMethod], wire(a[kParams]))));
       }},
      // File access.
      {"plugin_file_consent_reply", K::Pooled, {kRequestId, kConsentDecision},
       [page](CommandContext& ctx, const Args& a) {
         return reply_to_consent(page, ctx, a[kRequestId], a[kConsentDecision]);
       }},
      {"plugin_file_permission_reply", K::Pooled, {kRequestId, kPathDecision},
       [](CommandContext& ctx, const Args& a) {
         return reply_to_path_permission(ctx, a[kRequestId], a[kPathDecision]);
       }},
      {"plugin_file_request_seen", K::InTask, {kRequestId},
       [](CommandContext& ctx, const Args& a) { return mark_request_seen(ctx, a[kRequestId]); }},
      {"plugins_forget_app", K::Pooled, {kId, kProjectId},
       [page](CommandContext& ctx, const Args& a) { return forget_app(page, ctx, a[kId], a[kProjectId]); }},
      {"plugins_set_files_access", K::Pooled, {kAccess},
       [page](CommandContext& ctx, const Args& a) { return set_files_access(page, ctx, a[kAccess]); }},
      {"plugins_sync_workspace", K::Pooled, {kTerminals, kDirtyPaths},
       [](CommandContext& ctx, const Args& a) { return sync_workspace(ctx, a[kTerminals], a[kDirtyPaths]); }},
      // Switching plug-ins on and off, with their sign-ins.
      {"plugins_cancel_sign_in", K::Synchronous, {},
       [](CommandContext&, const Args&) -> Result<fw::json> {
         cancel_pending_sign_in();
         return nullptr;
       }},
      {"plugins_set_enabled", K::Pooled, {kId, kEnabled},
       [page, sessions](CommandContext& ctx, const Args& a) -> Result<fw::json> {
         // Resolved first, so without a data folder the command ends before anything is switched.
         auto dir = TRY(plugin_data_dir());
         return set_plugin_enabled_in(page, *sessions, ctx.app, dir, a[kId], a[kEnabled]);
       }},
  };
}

// Everything the process's gateway asks of the folders above it and of the documents area.
std::shared_ptr<const GatewayNeighbours> process_neighbours(std::shared_ptr<UpstreamSessions> sessions) {
  // Filled through a mutable pointer but returned as a pointer to const, so holders of the result
  // cannot change the table through it.
  auto n = std::make_shared<GatewayNeighbours>();
  n->serve_document_request = [](const std::string& url, std::string_view method, std::string_view target,
                                 std::optional<std::string_view> host) -> std::optional<HttpAnswer> {
    // The documents folder is looked up for each request rather than captured. No answer from the
    // documents area is passed on as nullopt; an answer is moved field by field into the gateway's
    // own type.
    auto r = documents::serve_document_request(documents::held_documents_dir(), url, method, target, host);
    if (!r) return std::nullopt;
    return HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
  };
  n->serve_document_request_at_once = [](const std::string& url, std::string_view method, std::string_view target,
                                         std::optional<std::string_view> host) -> std::optional<HttpAnswer> {
    // Keeps the same contract as the lookup above: nullopt when the documents area gives no
    // answer.
    auto r = documents::serve_document_request_at_once(documents::held_documents_dir(), url, method, target, host);
    if (!r) return std::nullopt;
    return HttpAnswer{std::move(r->status), std::move(r->headers), std::move(r->body)};
  };
  n->list_mcp_clients = [](const std::filesystem::path& data_dir,
                           const std::string& bridge) -> Result<std::vector<RegisteredClient>> {
    std::vector<RegisteredClient> out;
    // A listing that fails returns its error from the lambda, not a partial list. Of each client
    // only the id and the registered flag are kept.
    for (const auto& c : TRY(plugin_registry::list_mcp_clients(data_dir, bridge)))
      out.push_back({c.client.id, c.registered});
    return out;
  };
  mcp_config::add_agent_table(*n);
  // The last use of sessions here, so the pointer is moved; a new step that needs it must come
  // before this line.
  add_plugin_paths(*n, std::move(sessions));
  add_file_access(*n);
  n->inflight = make_inflight_requests();
  n->app_tools = make_gateway_app_tools();
  return n;
}

}  // namespace

Result<std::string> start_gateway_for_documents(const fw::App& app) {
  auto base = TRY(ensure_app_data_dir());
  std::error_code ec;
  // A folder that already exists is no error to create_directories, so repeated calls get past
  // this step. The error_code form lets a failure become a Result instead of an exception.
  std::filesystem::create_directories(base / "plugins", ec);
  if (ec) return fail(ec.message());
  auto gateway = TRY(start_plugin_gateway(app, base / "plugins"));
  return gateway->url;
}

fw::Module plugins_module(std::shared_ptr<SignInStore> sign_ins) {
  // The process's sessions with the plug-ins' servers, shared by the gateway and the views.
  auto sessions = std::make_shared<UpstreamSessions>(std::move(sign_ins));
  return {
      .name = "plugins",
      .commands = plugin_commands(sessions),
      .on_start =
          [sessions](const fw::StartInputs&) {
            set_process_gateway_neighbours(process_neighbours(sessions));
            expire_views_with_terminals();
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            // Setup reports success as soon as this call returns; what the thread meets later does
            // not show in the status.
            start_plugins_startup_thread(app);
            return {};
          },
      .gateway_url = []() -> std::optional<std::string> {
        // Only reports a gateway that exists and starts none, unlike start_gateway_for_documents.
        if (auto gateway = current_gateway()) return gateway->url;
        return std::nullopt;
      },
  };
}

}  // namespace qm::plugins
