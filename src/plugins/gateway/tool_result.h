#pragma once
// The MCP tool result of a built-in tool's outcome, and the failure value of
// every file and app tool step.
#include <string>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct FileAccessError {
  std::string code;     // kebab-case ("scope-revoked")
  std::string message;  // one sentence for the agent
};

// {"content": [{"type": "text", "text": <compact JSON>}], "structuredContent": <value>, "isError": <failed>}.
fw::sorted_json tool_error_result(const fw::sorted_json& success);
fw::sorted_json tool_error_result(const FileAccessError& failure);

}  // namespace qm::plugins
