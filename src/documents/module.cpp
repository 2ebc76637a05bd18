#include "documents/module.h"

#include "documents/app_handle.h"
#include "documents/builtin_providers.h"
#include "documents/provider_install.h"
#include "documents/provider_origins.h"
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

Result<json> provider_inspect(CommandContext&, const Args& a) {
  auto dir = TRY(documents_dir());
  return to_json(TRY(inspect_user_provider(dir, a[kPath])));
}

Result<json> provider_install(CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  auto manifest = TRY(install_user_provider(dir, a[kPath], a[kApprovalHash]));
  announce_providers_changed(ctx.app);
  return serialize_provider_manifest(manifest);
}

Result<json> providers_list(CommandContext& ctx, const Args&) {
  auto dir = TRY(documents_dir());
  if (sync_bundled_providers(dir)) announce_providers_changed(ctx.app);
  json out = json::array();
  for (const auto& p : list_installed_providers(dir)) out.push_back(to_json(p));
  return out;
}

Result<json> provider_remove(CommandContext& ctx, const Args& a) {
  auto dir = TRY(documents_dir());
  const std::string& id = a[kId];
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

fw::Module documents_module() {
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
          },
      .on_setup =
          [](const fw::App& app) -> Status {
            set_documents_app_handle(app);
            return {};
          },
  };
}

}  // namespace qm::documents
