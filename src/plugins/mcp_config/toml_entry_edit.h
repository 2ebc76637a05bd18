#pragma once
// MCP server tables in a TOML configuration (codex's config.toml, servers under
// [mcp_servers.<name>]). toml++ only reads here: its writer drops comments.
// Inserts append text, so the old bytes stay an exact prefix of the new file;
// removal filters whole lines. Every edit is parsed again and compared.
//
// Callers set leading byte-order marks aside first and put them back after.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::mcp_config {

// The document as JSON (tables → objects; dates and times → their TOML text),
// or the reader's message with its line and column.
Result<fw::sorted_json> parse_toml_document(std::string_view text);

// mcp_servers.quillmere as JSON, or nothing.
Result<std::optional<fw::sorted_json>> read_toml_bridge_entry(std::string_view text);
Result<std::string> insert_toml_bridge_entry(std::string_view text, std::string_view command,
                                             const std::vector<std::string>& args);
Result<std::string> remove_toml_server_entry(std::string_view text, std::string_view name);
Result<std::string> insert_toml_server_entry(std::string_view text, std::string_view name,
                                             const std::vector<std::pair<std::string, fw::sorted_json>>& fields);

}  // namespace qm::mcp_config
