#pragma once
// The MCP definitions of the five built-in file tools and the file guidance
// text that each description ends with.
#include <string_view>
#include <vector>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

// 595 bytes.
extern const std::string_view kFileGuidanceText;

// quillmere_list_files, quillmere_read_file, quillmere_open_file,
// quillmere_create_file, quillmere_document_operation, in this order.
std::vector<fw::sorted_json> file_tool_definitions();

inline constexpr std::string_view kFileToolNames[] = {"quillmere_list_files", "quillmere_read_file",
                                                      "quillmere_open_file", "quillmere_create_file",
                                                      "quillmere_document_operation"};

inline constexpr std::string_view kAppToolNames[] = {"quillmere_list_apps", "quillmere_app_script",
                                                     "quillmere_app_tools", "quillmere_app_call"};

// A name the built-in tools answer to, whether or not they are listed.
constexpr bool is_builtin_tool_name(std::string_view name) {
  for (auto n : kFileToolNames)
    if (n == name) return true;
  for (auto n : kAppToolNames)
    if (n == name) return true;
  return false;
}

}  // namespace qm::plugins
