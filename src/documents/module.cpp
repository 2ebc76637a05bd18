/*
 * Registers the document commands and adapts each call to the functions that do the work. A
 * handler takes its typed arguments, resolves the documents folder where it needs one, calls the
 * worker and turns the result into JSON; a failure on the way leaves through TRY or fail and
 * becomes the command's error. Handlers that change the set of providers announce it after the
 * change has succeeded, so a refused install or removal announces nothing. The ticket and request
 * handlers are Synchronous and pass the calling window along, while the other commands are Pooled.
 */
#include "documents/module.h"

#include "documents/app_handle.h"
#include "documents/builtin_providers.h"
#include "documents/provider_install.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "documents/document_open.h"
#include "documents/document_origins.h"
#include "documents/document_serve.h"
#include "documents/document_write.h"
#include "documents/provider_store.h"
#include "documents/providers_changed.h"
#include "framework/json.h"

namespace qm::documents {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

const Arg<std::string> kPath{"path"};
const Arg<std::string> kApprovalHash{"approvalHash"};
const Arg<std::string> kId{"id"};
const Arg<std::string> kName{"name"};
const Arg<std::string> kProvider{"provider"};
const Arg<std::string> kScope{"scope"};
const Arg<std::string> kTicket{"ticket"};
const Arg<std::optional<std::string>> kOpenedIn{"openedIn"};
const Arg<std::optional<json>> kOperations{"operations"};
const Arg<std::optional<std::string>> kError{"error"};
// Reads the same "id" key as kId. The two never stand in one command's argument list, so they
// cannot clash.
const Arg<std::string> kRequestId{"id"};
const Arg<std::optional<json>> kResult{"result"};
const Arg<uint64_t> kMaxBytes{"maxBytes"};

// The provider lookup and the scope check come before start_gateway, so a refused request does not
// start the gateway. A scope of exactly kMaxScopeBytes bytes still passes.
Result<json> view_url(const GatewayStarter& start_gateway, CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  auto manifest = find_installed_provider(dir, a[kProvider]);
  if (!manifest) return fail("This document provider is not installed or approved.");
  if (a[kScope].size() > kMaxScopeBytes) return fail("Invalid project scope.");
  auto url = TRY(start_gateway(ctx.app));
  // The entry travels as a query value, so it is percent-encoded; a raw "&" or "#" in a file name
  // would otherwise end the value early.
  return document_origin(url, manifest->id, a[kScope]) + "/_quillmere/frame.html?entry=" + percent_encode(manifest->entry);
}

Result<json> ticket_read(CommandContext& ctx, const Args& a) {
  auto snapshot = TRY(document_ticket_read(ctx.window, a[kTicket]));
  return fw::binary_answer(*snapshot);
}

Result<json> ticket_ack(CommandContext& ctx, const Args& a) {
  TRY_STATUS(document_ticket_ack(ctx.window, a[kTicket], a[kOpenedIn], a[kOperations], a[kError]));
  return json(nullptr);
}

Result<json> request_complete(CommandContext& ctx, const Args& a) {
  TRY_STATUS(document_request_complete(ctx.window, a[kRequestId], a[kResult], a[kError]));
  return json(nullptr);
}

// Allows tab and 0x20 to 0x7e. A path with other characters has to arrive percent-encoded, for
// example "é" as %C3%A9. An empty text passes.
bool visible_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Declares no arguments: the path and the version come as request headers and the body holds the
// raw document bytes, so the content needs no JSON escaping.
Result<json> save(CommandContext& ctx, const Args&) {
  if (!is_document_window(ctx.window)) return fail("Only Quillmere document windows can do this.");
  auto path_header = ctx.header("x-document-path");
  // Stays empty when the header is absent, holds a character outside visible ASCII or does not
  // decode, so these cases share one message.
  std::optional<std::string> path;
  if (path_header && visible_ascii(*path_header)) path = percent_decode_path(*path_header);
  if (!path) return fail("Missing document path.");
  auto version = ctx.header("x-document-version");
  if (!version || !visible_ascii(*version)) return fail("Missing document version.");
  if (!ctx.body) return fail("Expected the document bytes.");
  auto base = TRY(ensure_app_data_dir());
  auto saved = save_document(*path, *version, *ctx.body, base / "document-backups");
  // Every kind of SaveError is flattened to its sentence here. Success answers the new version,
  // which the page needs for its next save because the old one no longer matches the file.
  if (auto* error = std::get_if<SaveError>(&saved)) return fail(save_error_message(*error));
  return json(std::get<std::string>(saved));
}

Result<json> read_snapshot(CommandContext&, const Args& a) {
  return fw::binary_answer(TRY(read_document_bytes(a[kPath], a[kMaxBytes])));
}

Result<json> provider_inspect(CommandContext&, const Args& a) {
  auto dir = TRY(documents_dir());
  return to_json(TRY(inspect_user_provider(dir, a[kPath])));
}

// The approval hash is the one provider_inspect answered for this folder. TRY returns before the
// announcement when the folder no longer matches it.
Result<json> provider_install(CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  auto manifest = TRY(install_user_provider(dir, a[kPath], a[kApprovalHash]));
  announce_providers_changed(ctx.app);
  return serialize_provider_manifest(manifest);
}

Result<json> providers_list(CommandContext& ctx, const Args&) {
  auto dir = TRY(documents_dir());
  // Listing also synchronises the bundled providers first, so the list below already reflects what
  // that changed. The announcement depends on the returned flag; announcing on each listing could
  // make a listener that lists again loop.
  if (sync_bundled_providers(dir)) announce_providers_changed(ctx.app);
  json out = json::array();
  for (const auto& p : list_installed_providers(dir)) out.push_back(to_json(p));
  return out;
}

Result<json> provider_remove(CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  const std::string& id = a[kId];
  // The removal has to succeed first. When it fails, the handler returns here and neither the list
  // of removed built-in ids nor the provider's origins are touched.
  TRY_STATUS(remove_installed_provider(dir, id));
  // Remembered so that the start-up synchronisation does not bring it back.
  if (id.starts_with(kBuiltinIdPrefix)) update_removed_builtin_ids(dir, id, true);
  forget_provider_origins(id);
  announce_providers_changed(ctx.app);
  return json(nullptr);
}

Result<json> providers_bundled(CommandContext&, const Args&) {
  auto dir = TRY(documents_dir());
  json out = json::array();
  for (const auto& p : collect_bundled_providers(dir)) out.push_back(to_json(p));
  return out;
}

Result<json> provider_install_bundled(CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  auto manifest = TRY(install_bundled_provider(dir, a[kName]));
  announce_providers_changed(ctx.app);
  return serialize_provider_manifest(manifest);
}

}  // namespace

// start_gateway is captured by value because the command table outlives this call; a reference to
// the parameter would dangle once the function returns.
fw::Module documents_module(GatewayStarter start_gateway) {
  return {
      .name = "documents",
      .commands =
          {
              {"document_provider_inspect", K::Pooled, {kPath}, provider_inspect},
              {"document_provider_install", K::Pooled, {kPath, kApprovalHash}, provider_install},
              {"document_provider_install_bundled", K::Pooled, {kName}, provider_install_bundled},
              {"document_provider_remove", K::Pooled, {kId}, provider_remove},
              {"document_providers_bundled", K::Pooled, {}, providers_bundled},
              {"document_providers_list", K::Pooled, {}, providers_list},
              {"document_read_snapshot", K::Pooled, {kPath, kMaxBytes}, read_snapshot},
              {"document_request_complete", K::Synchronous, {kRequestId, kResult, kError}, request_complete},
              {"document_save", K::Pooled, {}, save},
              {"document_ticket_ack", K::Synchronous, {kTicket, kOpenedIn, kOperations, kError}, ticket_ack},
              {"document_ticket_read", K::Synchronous, {kTicket}, ticket_read},
              {"document_view_url", K::Pooled, {kProvider, kScope},
               [start_gateway](CommandContext& ctx, const Args& a) { return view_url(start_gateway, ctx, a); }},
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            set_documents_app_handle(app);
            return {};
          },
  };
}

}  // namespace qm::documents
