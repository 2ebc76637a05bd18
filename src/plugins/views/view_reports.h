#pragma once
// The last shaping of a forwarded tool result: what the call's view (and a
// view of the same plug-in since the previous call) reported, as text items
// the agent can read.
#include <optional>
#include <string>
#include <vector>

#include "plugins/gateway/mcp_types.h"
#include "plugins/gateway/neighbours.h"

namespace qm::plugins {

inline constexpr size_t kViewReportLimit = 30000;  // Unicode scalar values

fw::sorted_json attach_view_reports(fw::sorted_json result, const std::optional<fw::sorted_json>& prior,
                                    const ViewReport& report, const std::string& plugin_name, bool has_output_schema);
std::string render_view_report(const fw::sorted_json& context);
std::vector<std::string> collect_content_texts(const fw::sorted_json* content);
fw::sorted_json text_content_item(std::string text);

}  // namespace qm::plugins
