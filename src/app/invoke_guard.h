#pragma once
// The gate in front of the command dispatcher: pages served by the plug-in
// gateway (plug-in views, document pages) and browser previews may not run
// application commands.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace qm::app {

enum class DocumentOriginKind { FramePage, ProviderPage };
struct DocumentOrigin {
  DocumentOriginKind kind;
  std::string key;
};

bool is_plugin_view_origin(std::string_view gateway_url, std::string_view origin);
std::optional<DocumentOrigin> parse_document_origin(std::string_view gateway_url, std::string_view origin);
// The gateway URL is given by the caller (nothing while no gateway runs).
bool is_plugin_view_request(const fw::Invoke& invoke, const std::optional<std::string>& gateway_url);

// The application's invoke handler.
bool reject_plugin_view_invokes(const fw::App& app, fw::Invoke& invoke);
bool reject_preview_invokes(const fw::App& app, fw::Invoke& invoke);

}  // namespace qm::app
