#pragma once
// The Content-Security-Policy of a view page: closed by default, opened only
// to the origins the view resource declares that pass a strict check.
#include <string>
#include <string_view>

#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

// `ui`: the "_meta"."ui" member of the view resource (null when none).
std::string view_content_security_policy(const fw::sorted_json& ui);
std::string csp_sources(const fw::sorted_json& ui, std::string_view list);
bool is_allowed_csp_source(std::string_view s);

}  // namespace qm::plugins
