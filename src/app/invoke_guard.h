#pragma once
// The gate in front of the command dispatcher: pages served by the plug-in
// gateway (plug-in views, document pages) and browser previews may not run
// application commands.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace qm::app {

bool is_plugin_view_origin(std::string_view gateway_url, std::string_view origin);
// The gateway URL is given by the caller (nothing while no gateway runs).
bool is_plugin_view_request(const fw::Invoke& invoke, const std::optional<std::string>& gateway_url);

// The refusal's sentence when pages of this origin or web view may not run
// application commands; nothing when they may.
std::optional<std::string> refuse_app_invoke(const fw::Invoke& invoke);

// The application's invoke handler: a refusal, or the command dispatched.
bool handle_app_invoke(const fw::App& app, fw::Invoke& invoke);

}  // namespace qm::app
