#pragma once
// One MCP server member edited inside another program's JSON-with-comments
// configuration, as pure text → text functions. Positions are found in the
// comment-blanked copy (strip_jsonc keeps every offset) and the given text is
// cut and spliced there, so comments, trailing commas, line ends and layout
// outside the edited span survive byte for byte. Every change is read back and
// compared with the expected document before it is returned.
//
// Callers set leading byte-order marks aside first and put them back after.
// Inserted text: a bare line feed, two spaces for a root member, four below,
// the value in compact form with keys in byte order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::mcp_config {

// Keys in byte order, as the entries are written.

inline constexpr std::string_view kBridgeServerName = "quillmere";

// Equality that keeps number kinds apart (1 and 1.0 differ); integers compare
// by value whether signed or unsigned.
bool same_json(const fw::sorted_json& a, const fw::sorted_json& b);

// The JSON reader's value of a blanked text (comments off), or its message.
Result<fw::sorted_json> parse_blanked(std::string_view blanked);

// Scanners over a blanked copy. Positions are byte offsets into it.
struct MemberSpan {
  size_t member_start = 0;
  size_t value_start = 0;
  size_t value_end = 0;
};
// The value position of the first member named `key` at depth 1 counted from `from`.
std::optional<size_t> find_json_member_value(std::string_view blanked, std::string_view key, size_t from = 0);
std::optional<MemberSpan> find_json_object_member(std::string_view blanked, size_t open_brace, std::string_view name);
std::optional<size_t> find_json_root_member(std::string_view blanked, std::string_view name);
size_t json_value_end(std::string_view blanked, size_t pos);

// The member "quillmere" of the root member `key`, or nothing when the text
// does not parse or a level is missing or not an object.
std::optional<fw::sorted_json> read_json_bridge_member(std::string_view text, std::string_view key);

Result<std::string> insert_json_bridge_entry(std::string_view text, std::string_view key, const fw::sorted_json& entry);
Result<std::string> merge_json_bridge_defaults(std::string_view text, std::string_view key,
                                               const fw::sorted_json& defaults);
Result<std::string> remove_json_server_entry(std::string_view text, const std::vector<std::string>& key_path,
                                             std::string_view name);
Result<std::string> insert_json_server_entry(std::string_view text, std::string_view key, std::string_view name,
                                             const fw::sorted_json& entry);

// "A server named \"<name>\" already exists".
std::string server_exists_message(std::string_view name);

// Leading U+FEFF marks (any number) and the rest.
std::pair<std::string_view, std::string_view> split_byte_order_marks(std::string_view text);

}  // namespace qm::mcp_config
