#pragma once
// Our registrations inside agents' JSON settings, as pure text and value edits
// (the callers read and write the files through write_config_if_changed):
//   - a string in a top-level list (opencode's "plugin" / "plugins"), added by
//     inserting text and removed by cutting it, so comments and layout stay;
//   - our hook entries under "hooks" → event → list, found by the marker
//     "quillmere-session." in their "command", "powershell" or "bash" member.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "integrations/agent_folders.h"

namespace qm::integrations {

inline constexpr std::string_view kOwnHookMarker = "quillmere-session.";
inline constexpr std::string_view kUnsafeListEdit = "The plugin list could not be edited safely; edit it by hand";

// The text with `entry` in the list under `key` (inserted as its first
// element, or a new first member holding it). The same text when the list
// already holds it. Errors: the JSON reader's message, "config must be an
// object", "plugins must be an array" (whatever the key), and the text-scan
// guards "plugin registration not found", "missing plugin array", "missing
// config object".
Result<std::string> upsert_config_list_entry(std::string_view text, std::string_view key, std::string_view entry);

// The text without `entry` in the list under `key`; a cut is taken only when
// the result parses to exactly the expected document, else kUnsafeListEdit.
// The same text when there is nothing to remove. A member that held only the
// entry, in the form upsert_config_list_entry adds, is cut whole.
Result<std::string> remove_config_list_entry(std::string_view text, std::string_view key, std::string_view entry);

// An object whose "command", "powershell" or "bash" (in this order) is a
// string holding the marker.
bool is_own_hook_entry(const fw::sorted_json& value);

// Drops our entries from a group's "hooks" list; sets `changed` when one went.
// Answers whether the group stays (it goes only when this emptied its list).
bool drop_own_hook_entries(fw::sorted_json& group, bool& changed);

// Takes our entries out of a settings document; events left empty by that are
// removed, "hooks" itself stays. Answers whether anything changed.
bool remove_own_hooks(fw::sorted_json& document, HookStyle style);

// A settings document as we write it back: two-blank indentation, members in
// ascending byte order, no final line feed.
std::string settings_text(const fw::sorted_json& document);

// An agent's JSON settings as its own program reads them: one leading
// byte-order mark is read past (and written back), and comments and trailing
// commas are allowed where that program allows them (agent_reads_comments).
struct AgentSettings {
  fw::sorted_json document;
  bool byte_order_mark = false;
};
// Gemini CLI and Qwen Code read their settings with comments.
bool agent_reads_comments(std::string_view agent);
// Errors: the JSON reader's message, or "stream did not contain valid UTF-8".
Result<AgentSettings> parse_agent_settings(std::string_view text, bool comments);
// settings_text of the document, behind the mark the file had.
std::string agent_settings_text(const AgentSettings& settings);

}  // namespace qm::integrations
