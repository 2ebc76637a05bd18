/*
 * Edits lists and hook entries in agents' JSON settings. The two list functions work on text: they
 * parse a stripped copy to decide what to do, find offsets in it and apply them to the original,
 * which relies on strip_jsonc keeping every byte's position. The hook functions work on a parsed
 * document instead, which parse_agent_settings produces and agent_settings_text turns back into
 * text. That second path rewrites the layout and loses comments, while the first leaves the bytes
 * outside its edit alone.
 */
#include "integrations/config_entries.h"

#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "integrations/config_write.h"

namespace qm::integrations {
using fw::sorted_json;

namespace {

// A leading byte-order mark is read past: strip_jsonc keeps it, and offsets with it.
Result<sorted_json> parse_stripped(std::string_view stripped) {
  auto parsed = parse_json_strict<sorted_json>(stripped);
  if (!parsed) return fail(parsed.error().message);
  return std::move(*parsed);
}

// Dumping through the JSON library adds the quotes and escapes, so an entry with a quote or
// backslash stays one valid string.
std::string string_literal(std::string_view entry) { return sorted_json(std::string(entry)).dump(); }

// The end (one past the closing quote) of the string that starts at `open`.
size_t string_end(std::string_view s, size_t open) {
  // A backslash skips the byte after it too, so an escaped quote does not end the string. An
  // unclosed string ends at the end of the text.
  size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') return i + 1;
    ++i;
  }
  return s.size();
}

// Where the root object's member `key` is named: the offset just after its closing quote.
std::optional<size_t> find_member_name(std::string_view stripped, std::string_view key) {
  int depth = 0;
  size_t i = 0;
  while (i < stripped.size()) {
    char c = stripped[i];
    if (c == '"') {
      size_t end = string_end(stripped, i);
      // Depth 1 is inside the root object only, and a string there is a name only when a colon
      // follows; a value equal to the key is passed over.
      if (depth == 1) {
        size_t j = end;
        while (j < stripped.size() && is_json_space(stripped[j])) ++j;
        if (j < stripped.size() && stripped[j] == ':') {
          auto name = sorted_json::parse(stripped.substr(i, end - i), nullptr, false);
          if (name.is_string() && name.get_ref<const std::string&>() == key) return end;
        }
      }
      i = end;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> upsert_config_list_entry(std::string_view text, std::string_view key, std::string_view entry) {
  std::string stripped = strip_jsonc(text);
  sorted_json root = TRY(parse_stripped(stripped));
  if (!root.is_object()) return fail("config must be an object");
  std::string literal = string_literal(entry);
  std::string out(text);
  auto member = root.find(std::string(key));
  if (member != root.end()) {
    if (!member->is_array()) return fail("plugins must be an array");
    for (const auto& e : *member)
      if (e.is_string() && e.get_ref<const std::string&>() == entry) return out;
    auto name_end = find_member_name(stripped, key);
    if (!name_end) return fail("plugin registration not found");
    // The member is known to be an array, so only the colon and white space can stand before this
    // bracket; comments are already blanked.
    size_t open = stripped.find('[', *name_end);
    if (open == std::string::npos) return fail("missing plugin array");
    // Adding b to ["a"] gives ["b","a"]; an empty list gets no comma.
    out.insert(open + 1, member->empty() ? literal : literal + ",");
    return out;
  }
  size_t brace = stripped.find('{');
  if (brace == std::string::npos) return fail("missing config object");
  // The key goes in unescaped, so it must hold nothing that JSON would escape. Adding x under
  // plugin to {"a":1} gives a new first line with "plugin": ["x"], followed by "a":1.
  // remove_config_list_entry searches for this exact spelling, so change both together.
  std::string insert = "\n  \"" + std::string(key) + "\": [" + literal + "]";
  if (!root.empty()) insert += ",";
  out.insert(brace + 1, insert);
  return out;
}

Result<std::string> remove_config_list_entry(std::string_view text, std::string_view key, std::string_view entry) {
  std::string stripped = strip_jsonc(text);
  sorted_json root = TRY(parse_stripped(stripped));
  std::string same(text);
  if (!root.is_object()) return same;
  auto member = root.find(std::string(key));
  if (member == root.end() || !member->is_array()) return same;
  // The document the cut text must parse to. list refers into it, so assigning kept below
  // completes it.
  sorted_json expected = root;
  auto& list = expected[std::string(key)];
  size_t before = list.size();
  sorted_json kept = sorted_json::array();
  for (auto& e : list)
    if (!(e.is_string() && e.get_ref<const std::string&>() == entry)) kept.push_back(e);
  if (kept.size() == before) return same;
  list = std::move(kept);

  std::string literal = string_literal(entry);
  // A member we added whole goes whole, so the file returns byte for byte.
  if (list.empty()) {
    sorted_json without = expected;
    without.erase(std::string(key));
    std::string added = "\n  \"" + std::string(key) + "\": [" + literal + "]";
    for (size_t at = same.find(added); at != std::string::npos; at = same.find(added, at + 1)) {
      size_t end = at + added.size();
      if (end < same.size() && same[end] == ',') ++end;
      std::string candidate = same.substr(0, at) + same.substr(end);
      auto parsed = parse_json_strict<sorted_json>(strip_jsonc(candidate));
      // Comparing with the document less this member rejects a match inside a comment or a nested
      // object, and the search goes on.
      if (parsed && *parsed == without) return candidate;
    }
  }
  // The same literal may also stand under another key or as a value elsewhere. Each occurrence is
  // tried in turn, and the first cut that yields the expected document wins.
  for (size_t at = stripped.find(literal); at != std::string::npos; at = stripped.find(literal, at + 1)) {
    size_t end = at + literal.size();
    size_t cut_from = at, cut_to = end;
    size_t j = end;
    while (j < stripped.size() && is_json_space(stripped[j])) ++j;
    if (j < stripped.size() && stripped[j] == ',') {
      size_t k = j + 1;
      while (k < stripped.size() && is_json_space(stripped[k])) ++k;
      // Our insertion sits right after "[" with no space of its own; a line
      // break after its comma belongs to the next entry's layout: keep it.
      bool ours_before_line = at > 0 && stripped[at - 1] == '[' &&
                              stripped.find('\n', j + 1) < k;
      // From ["x", "a"] the cut takes the comma and the space, leaving ["a"]. With a line break
      // after the comma it stops at the comma, so "a" keeps its own line and indentation.
      cut_to = ours_before_line ? j + 1 : k;
    } else {
      size_t b = at;
      while (b > 0 && is_json_space(stripped[b - 1])) --b;
      // A last element takes the comma before it: ["a", "x"] becomes ["a"].
      if (b > 0 && stripped[b - 1] == ',') cut_from = b - 1;
    }
    std::string candidate = same.substr(0, cut_from) + same.substr(cut_to);
    auto parsed = parse_json_strict<sorted_json>(strip_jsonc(candidate));
    if (parsed && *parsed == expected) return candidate;
  }
  // Reached when no single cut fits, for example when the entry is listed twice: expected has lost
  // both, but each cut removes one.
  return fail(std::string(kUnsafeListEdit));
}

bool is_own_hook_entry(const sorted_json& value) {
  if (!value.is_object()) return false;
  for (const char* name : {"command", "powershell", "bash"}) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>().find(kOwnHookMarker) != std::string::npos)
      return true;
  }
  return false;
}

// changed is only ever set to true here, never cleared, so a caller can pass one flag through
// several groups. A group of another shape, or one whose list was already empty, stays.
bool drop_own_hook_entries(sorted_json& group, bool& changed) {
  if (!group.is_object()) return true;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return true;
  bool was_empty = hooks->empty();
  sorted_json kept = sorted_json::array();
  for (auto& e : *hooks)
    if (!is_own_hook_entry(e)) kept.push_back(std::move(e));
  if (kept.size() != hooks->size()) changed = true;
  *hooks = std::move(kept);
  return !hooks->empty() || was_empty;
}

bool remove_own_hooks(sorted_json& document, HookStyle style) {
  if (!document.is_object()) return false;
  auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return false;
  bool any = false;
  // Events are erased after the loop, because erasing from the object while iterating over it
  // would invalidate the iteration.
  std::vector<std::string> emptied;
  for (auto& [event, list] : hooks->items()) {
    if (!list.is_array()) continue;
    bool changed = false;
    size_t before = list.size();
    sorted_json kept = sorted_json::array();
    for (auto& e : list) {
      bool keep = style == HookStyle::Grouped ? drop_own_hook_entries(e, changed) : !is_own_hook_entry(e);
      if (keep) kept.push_back(std::move(e));
    }
    list = std::move(kept);
    // Needed for the ungrouped style, where nothing else sets the flag; in the grouped style a
    // group can lose an entry and stay, which only drop_own_hook_entries notices.
    if (list.size() < before) changed = true;
    if (changed) {
      any = true;
      // Tested only after a change, so an event whose list was empty from the start is kept.
      if (list.empty()) emptied.push_back(event);
    }
  }
  for (const auto& e : emptied) hooks->erase(e);
  return any;
}

std::string settings_text(const sorted_json& document) { return document.dump(2); }

bool agent_reads_comments(std::string_view agent) { return agent == "gemini" || agent == "qwen"; }

Result<AgentSettings> parse_agent_settings(std::string_view text, bool comments) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  AgentSettings out;
  if (text.starts_with(kBom)) {
    out.byte_order_mark = true;
    text.remove_prefix(kBom.size());
  }
  // Declared outside the block because text becomes a view of it and is parsed after the block
  // ends.
  std::string blanked;
  if (comments) {
    blanked = strip_jsonc(text);
    // strip_jsonc returns an empty string for invalid UTF-8 and otherwise keeps the length, so a
    // differing size means bad input.
    if (blanked.size() != text.size()) return fail("stream did not contain valid UTF-8");
    text = blanked;
  }
  // The one permitted mark is already cut off, so the parser is told to refuse another.
  auto parsed = parse_json_strict<sorted_json>(text, {.refuse_bom = true});
  if (!parsed) return fail(parsed.error().message);
  out.document = std::move(*parsed);
  return out;
}

std::string agent_settings_text(const AgentSettings& settings) {
  return (settings.byte_order_mark ? std::string("\xEF\xBB\xBF") : std::string()) + settings_text(settings.document);
}

}  // namespace qm::integrations
