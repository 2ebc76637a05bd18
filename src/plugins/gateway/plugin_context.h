#pragma once
// The plain-words guidance the gateway gives agents about the terminal's
// plug-ins: the first paragraph of initialize's instructions and the text of
// the gateway's one resource, "quillmere://plugins".
#include <memory>
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

using PluginRows = std::vector<std::shared_ptr<const PluginSpec>>;

inline constexpr const char* kPluginsResourceUri = "quillmere://plugins";

std::string terminal_capabilities_text(const PluginRows& plugins);
std::vector<std::string> plugin_labels(const PluginRows& plugins);
fw::sorted_json plugin_context_entries(const PluginRows& plugins);
fw::sorted_json list_plugins_resources();
McpOutcome read_plugins_resource(const fw::sorted_json& params, const PluginRows& plugins);

}  // namespace qm::plugins
