#pragma once
// Switching catalogue plug-ins on and off, with the browser sign-in of remote
// plug-ins whose auth is "oauth". At most one sign-in runs in the process: a
// new one cancels the one before it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/command.h"
#include "framework/json_fwd.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/settings/plugins_page.h"
#include "plugins/signin/callback_server.h"
#include "plugins/upstream/upstream_session.h"

namespace qm::plugins {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag begin_sign_in();
void cancel_pending_sign_in();
void end_sign_in(const CancelFlag& flag);

// The sign-in for one catalogue row: nothing on success, else the sentence.
std::optional<std::string> run_sign_in(const PluginSpec& row);

// A new sign-in makes the plug-in's sessions in `sessions` start afresh.
Result<fw::json> set_plugin_enabled_in(const PluginsPage& page, UpstreamSessions& sessions, const fw::App& app,
                                       const std::filesystem::path& dir, const std::string& id, bool enabled);

}  // namespace qm::plugins
