#pragma once
// One tools/call of the five built-in file tools: arguments read strictly,
// the "files" consent, a path permission for paths outside the project
// folder, the work under the scope's held folders, a last check that the
// scope is still in force, and the tool-result shape. Runs on the gateway's
// connection thread and blocks it through the waits.
#include "plugins/file_access/approvals.h"
#include "plugins/file_access/document_requests.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

McpOutcome call_file_tool(FileAccess& access, const fw::sorted_json& params, const ScopeRef& scope,
                          const PromptDeliverer& deliver, DocumentRequests& documents);

// The new-file path of quillmere_create_file (consent already given).
FileResult<fw::sorted_json> create_new_file(FileAccess& access, const ScopeRef& scope, const std::string& path,
                                            DocumentRequests& documents);

// A Unicode Cc character other than tab, line feed and carriage return.
bool has_control_chars(std::string_view text);

}  // namespace qm::plugins
