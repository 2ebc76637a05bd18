#pragma once
// The four app tools agents get through the gateway: their definitions, the
// handling of a call up to its answer, the consent step and the announcement
// of the app's window beside the terminal.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/catalogue/app.h"
#include "plugins/file_access/approvals.h"
#include "plugins/gateway/mcp_types.h"
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {

std::vector<fw::sorted_json> app_script_tool_definitions();  // quillmere_list_apps, quillmere_app_script
std::vector<fw::sorted_json> app_mcp_tool_definitions();     // quillmere_app_tools, quillmere_app_call

McpOutcome handle_app_script_tool_call(const fw::sorted_json& params, const ScopeRef& scope,
                                       const PromptDeliverer& deliver);
McpOutcome handle_app_mcp_tool_call(const fw::sorted_json& params, const ScopeRef& scope,
                                    const PromptDeliverer& deliver);

// Asks the user (once per app and project, or per terminal) before agents
// control the app; the script, when given, is shown in the prompt.
FileStatus ensure_app_consent(const App& app, const ScopeRef& scope, const std::optional<std::string>& script,
                              const PromptDeliverer& deliver);
// "app-window-open" for the named window when it is the app's, else for its
// main window; nothing when there is none.
void announce_app_window(const App& app, const ScopeRef& scope, const PromptDeliverer& deliver,
                         const std::optional<std::string>& hwnd);

// The tools as the gateway calls them.
std::shared_ptr<AppTools> make_gateway_app_tools();

}  // namespace qm::plugins
