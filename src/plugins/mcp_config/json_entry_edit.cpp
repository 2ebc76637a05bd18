/*
 * Adds, completes and removes server members in JSON text by splicing at byte offsets. Each editor
 * parses a blanked copy to check the structure and to build the document it expects, then scans
 * that same copy for the offsets and cuts the original text there. The scanners do not validate:
 * they rely on the parse that came before them. The last step parses the spliced text again and
 * refuses it unless it equals the expected document, so a wrong offset ends in an error and not in
 * a damaged file.
 */
#include "plugins/mcp_config/json_entry_edit.h"

#include <nlohmann/json.hpp>

#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "integrations/config_write.h"

namespace qm::mcp_config {
using fw::sorted_json;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool only_white_space(std::string_view text) { return trim_unicode_white_space(text).empty(); }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// The position just after the closing quotation mark of the string opening at
// `open`, or nothing when it never closes.
std::optional<size_t> string_end(std::string_view s, size_t open) {
  // A backslash steps over two bytes, so an escaped quotation mark does not close the string. A
  // backslash as the very last byte moves past the end and gives nothing.
  size_t i = open + 1;
  while (i < s.size()) {
    if (s[i] == '\\') i += 2;
    else if (s[i] == '"') return i + 1;
    else ++i;
  }
  return std::nullopt;
}

std::optional<std::string> decode_key(std::string_view quoted) {
  try {
    sorted_json v = sorted_json::parse(quoted);
    if (v.is_string()) return v.get<std::string>();
  } catch (const sorted_json::exception&) {
  }
  return std::nullopt;
}

std::string quoted(std::string_view s) { return sorted_json(std::string(s)).dump(); }

Result<std::pair<std::string, sorted_json>> blank_and_parse(std::string_view text) {
  std::string blanked = integrations::strip_jsonc(text);
  // Offsets found in the blanked copy are used to cut the original, so the two must have equal
  // length or the splice would land in the wrong place.
  if (blanked.size() != text.size()) return fail("stream did not contain valid UTF-8");
  sorted_json doc = TRY(parse_blanked(blanked));
  return std::pair{std::move(blanked), std::move(doc)};
}

// Verification shared by D, R and S: the edited text parses to `expected`.
Result<std::string> verified(std::string edited, const sorted_json& expected) {
  auto [blanked, doc] = TRY(blank_and_parse(edited));
  (void)blanked;
  // Repeated keys show why this check matters: the parse keeps the last value while the scanners
  // stop at the first, so a splice into the earlier copy does not give `expected` and is refused.
  if (!same_json(doc, expected)) return fail("The configuration could not be edited safely");
  return edited;
}

}  // namespace

bool same_json(const sorted_json& a, const sorted_json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // The parser stores 5 as unsigned, while a value built in code from an int is signed. The sign
    // is tested before the cast, since -1 would otherwise turn into the largest unsigned value.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const sorted_json& u = a.is_number_unsigned() ? a : b;
      const sorted_json& s = a.is_number_unsigned() ? b : a;
      int64_t sv = s.get<int64_t>();
      return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  // This has to follow the number branch, because signed and unsigned integers are different types
  // to the library.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` is enough; no second pass
    // from `b` is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

Result<sorted_json> parse_blanked(std::string_view blanked) {
  // Other programs' files: a repeated key keeps its last value as they read
  // it; the depth is bounded because the value is walked recursively.
  auto parsed = parse_json_strict<sorted_json>(blanked, {.max_depth = 128, .keep_last_duplicate = true});
  if (!parsed) return fail(parsed.error().message);
  return std::move(*parsed);
}

std::string server_exists_message(std::string_view name) {
  return "A server named \"" + std::string(name) + "\" already exists";
}

// Both results are views into `text`, which must outlive them, and joined they give it back
// unchanged.
std::pair<std::string_view, std::string_view> split_byte_order_marks(std::string_view text) {
  size_t n = 0;
  while (text.substr(n).starts_with("\xEF\xBB\xBF")) n += 3;
  return {text.substr(0, n), text.substr(n)};
}

// Strings are skipped whole, so a bracket inside one does not change the depth, and a string
// counts as a key only when a colon follows. Depth starts at 0, so `from` has to be at or before
// the opening brace of the object to search. In {"a":{"k":1},"k":2} a search for k from 0 passes
// the inner k at depth 2 and returns 17, the offset of the 2.
std::optional<size_t> find_json_member_value(std::string_view s, std::string_view key, size_t from) {
  int depth = 0;
  size_t i = from;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      auto q = string_end(s, i);
      if (!q) return std::nullopt;
      if (depth == 1) {
        size_t j = *q;
        while (j < s.size() && is_unicode_white_space(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == ':') {
          auto decoded = decode_key(s.substr(i, *q - i));
          if (decoded && *decoded == key) {
            size_t v = j + 1;
            while (v < s.size() && is_unicode_white_space(static_cast<unsigned char>(s[v]))) ++v;
            return v;
          }
        }
      }
      i = *q;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && depth > 0) --depth;
    ++i;
  }
  return std::nullopt;
}

// The result is the offset just past the value. Strings end at their closing mark, and objects and
// arrays where the shared bracket count returns to 0; one count for both kinds is enough because
// the text has parsed before the editors scan it. Other values run to a blank, a comma or a
// closing bracket, so "true, 1" from 0 gives 4. A value that never closes ends at the end of the
// text.
size_t json_value_end(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  char c = s[pos];
  if (c == '"') return string_end(s, pos).value_or(s.size());
  if (c == '{' || c == '[') {
    int depth = 0;
    size_t i = pos;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        auto q = string_end(s, i);
        if (!q) return s.size();
        i = *q;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  size_t i = pos;
  while (i < s.size() && !is_blank(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// `p` must be exactly on the opening brace. Each value is jumped over whole, so a key of the same
// name deeper down is not matched. For {"a": 1} and the name a the span is member_start 1,
// value_start 6, value_end 7.
std::optional<MemberSpan> find_json_object_member(std::string_view s, size_t p, std::string_view name) {
  if (p >= s.size() || s[p] != '{') return std::nullopt;
  size_t i = p + 1;
  for (;;) {
    i = skip_blanks(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    auto q = string_end(s, i);
    if (!q) return std::nullopt;
    auto key = decode_key(s.substr(i, *q - i));
    if (!key) return std::nullopt;
    size_t member_start = i;
    i = skip_blanks(s, *q);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    size_t value_start = skip_blanks(s, i + 1);
    size_t value_end = json_value_end(s, value_start);
    if (*key == name) return MemberSpan{member_start, value_start, value_end};
    i = skip_blanks(s, value_end);
    if (i >= s.size()) return std::nullopt;
    // After the last member `i` stays on the closing brace, so the next turn finds no quotation
    // mark and returns nothing.
    if (s[i] == ',') ++i;
  }
}

std::optional<size_t> find_json_root_member(std::string_view s, std::string_view name) {
  auto span = find_json_object_member(s, skip_blanks(s, 0), name);
  if (!span) return std::nullopt;
  return span->value_start;
}

std::optional<sorted_json> read_json_bridge_member(std::string_view text, std::string_view key) {
  auto parsed = blank_and_parse(text);
  if (!parsed) return std::nullopt;
  const sorted_json& doc = parsed->second;
  if (!doc.is_object()) return std::nullopt;
  auto list = doc.find(std::string(key));
  if (list == doc.end() || !list->is_object()) return std::nullopt;
  auto member = list->find(std::string(kBridgeServerName));
  if (member == list->end()) return std::nullopt;
  return *member;
}

Result<std::string> insert_json_bridge_entry(std::string_view text, std::string_view key, const sorted_json& entry) {
  // A blank file has no brace to splice after, so the whole document is written from scratch.
  if (only_white_space(text)) {
    sorted_json doc = sorted_json::object();
    doc[std::string(key)][std::string(kBridgeServerName)] = entry;
    return doc.dump(2);
  }
  auto [blanked, doc] = TRY(blank_and_parse(text));
  if (!doc.is_object()) return fail("config must be an object");
  std::string k(key);
  std::string out;
  sorted_json expected = doc;
  auto list = doc.find(k);
  if (list == doc.end()) {
    // The root is known to be an object and comments are blanked, so the first brace found is the
    // root's own.
    size_t brace = blanked.find('{');
    if (brace == std::string::npos) return fail("missing config object");
    out.append(text.substr(0, brace + 1));
    out += "\n  \"" + k + "\": { \"quillmere\": " + entry.dump() + " }";
    // The new member goes in first, directly after the brace, so a comma is needed only when older
    // members follow it.
    if (!doc.empty()) out += ",";
    out.append(text.substr(brace + 1));
  } else {
    if (!list->is_object()) return fail(k + " must be an object");
    // An entry that is already there stays as it is, even if it differs from `entry`. The
    // unchanged text tells edit_config_file to write nothing.
    if (list->contains(std::string(kBridgeServerName))) return std::string(text);
    auto r = find_json_member_value(blanked, key);
    if (!r) return fail("server list not found");
    if (*r >= blanked.size() || blanked[*r] != '{') return fail(k + " could not be edited safely");
    out.append(text.substr(0, *r + 1));
    out += "\n    \"quillmere\": " + entry.dump();
    if (!list->empty()) out += ",";
    out.append(text.substr(*r + 1));
  }
  expected[k][std::string(kBridgeServerName)] = entry;
  // The whole document is compared, not just the member: a splice that broke
  // a neighbour must not pass.
  auto parsed = blank_and_parse(out);
  if (!parsed || !same_json(parsed->second, expected)) return fail("the configuration could not be edited safely");
  auto member = read_json_bridge_member(out, key);
  if (!member || !same_json(*member, entry)) return fail("the configuration could not be edited safely");
  return out;
}

// Only whole top-level fields are added; a field the entry already has keeps its value, and nested
// objects are not merged. With {"command":"x"} in the file and defaults of
// {"command":"y","args":[]}, just args is added.
Result<std::string> merge_json_bridge_defaults(std::string_view text, std::string_view key,
                                               const sorted_json& defaults) {
  auto [blanked, doc] = TRY(blank_and_parse(text));
  std::string k(key);
  const std::string name(kBridgeServerName);
  if (!doc.is_object() || !doc.contains(k) || !doc[k].is_object() || !doc[k].contains(name) ||
      !doc[k][name].is_object())
    return fail("The MCP server must be an object");
  if (!defaults.is_object()) return fail("Defaults must be an object");
  const sorted_json& current = doc[k][name];
  sorted_json missing = sorted_json::object();
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!current.contains(it.key())) missing[it.key()] = it.value();
  if (missing.empty()) return std::string(text);
  sorted_json expected = doc;
  for (auto it = missing.begin(); it != missing.end(); ++it) expected[k][name][it.key()] = it.value();
  auto h = find_json_member_value(blanked, key);
  if (!h) return fail("Server list not found");
  // Starting on the list's own brace puts the server names at depth 1, where the scanner looks for
  // keys.
  auto e = find_json_member_value(blanked, name, *h);
  if (!e) return fail("Server entry not found");
  if (*e >= blanked.size() || blanked[*e] != '{') return fail("Server entry could not be edited safely");
  std::string members = missing.dump();
  // The outer braces come off, so {"args":[]} becomes "args":[] and can be placed among the
  // existing members.
  members = members.substr(1, members.size() - 2);
  std::string out(text.substr(0, *e + 1));
  out += "\n    " + members;
  if (!current.empty()) out += ",";
  out.append(text.substr(*e + 1));
  return verified(std::move(out), expected);
}

Result<std::string> remove_json_server_entry(std::string_view text, const std::vector<std::string>& key_path,
                                             std::string_view name) {
  auto [blanked, doc] = TRY(blank_and_parse(text));
  constexpr const char* kNotFound = "Server not found in this config";
  sorted_json expected = doc;
  // `node` points into `expected`, so the erase below turns that copy into the document the edited
  // text must match.
  sorted_json* node = &expected;
  for (const auto& k : key_path) {
    if (!node->is_object() || !node->contains(k)) return fail(kNotFound);
    node = &(*node)[k];
  }
  if (!node->is_object() || !node->contains(std::string(name))) return fail(kNotFound);
  node->erase(std::string(name));

  // The same path is walked a second time, now by offset. At each level `p` lands on the value
  // that the next lookup needs to be an opening brace.
  size_t p = skip_blanks(blanked, 0);
  for (const auto& k : key_path) {
    auto span = find_json_object_member(blanked, p, k);
    if (!span) return fail("Server list not found");
    p = span->value_start;
  }
  auto span = find_json_object_member(blanked, p, name);
  if (!span) return fail("Server not found");
  const size_t m = span->member_start, e = span->value_end;
  // This looks at the original text, not the blanked copy, so it stops at a comment in front of
  // the member and the comment is kept.
  size_t w = m;
  while (w > 0 && is_blank(text[w - 1])) --w;

  std::string out;
  size_t after = skip_blanks(blanked, e);
  // With a comma after the member, the cut runs from the blanks before it through that comma:
  // removing a from {"a":1, "b":2} leaves { "b":2}.
  if (after < blanked.size() && blanked[after] == ',') {
    out.append(text.substr(0, w));
    out.append(text.substr(after + 1));
  } else {
    // A last member has to take the comma before it along. The search runs over the blanked copy,
    // so it can pass a comment that stands between the two.
    size_t c = m;
    while (c > 0 && is_blank(blanked[c - 1])) --c;
    if (c > 0 && blanked[c - 1] == ',') {
      --c;
      out.append(text.substr(0, c));
      out.append(text.substr(c + 1, w - (c + 1)));
      out.append(text.substr(e));
    } else {
      out.append(text.substr(0, w));
      out.append(text.substr(e));
    }
  }
  return verified(std::move(out), expected);
}

Result<std::string> insert_json_server_entry(std::string_view text, std::string_view key, std::string_view name,
                                             const sorted_json& entry) {
  std::string k(key), n(name);
  if (only_white_space(text)) {
    sorted_json doc = sorted_json::object();
    doc[k][n] = entry;
    return doc.dump(2);
  }
  auto [blanked, doc] = TRY(blank_and_parse(text));
  if (!doc.is_object()) return fail("config must be an object");
  std::string member = quoted(name) + ": " + entry.dump();
  sorted_json expected = doc;
  std::string out;
  auto list = doc.find(k);
  if (list != doc.end()) {
    if (!list->is_object()) return fail(k + " must be an object");
    // Unlike the bridge insert, a name already in use is an error here, so an existing server is
    // not overwritten or silently kept.
    if (list->contains(n)) return fail(server_exists_message(name));
    expected[k][n] = entry;
    // The root lookup gives the place of the list itself; the new member follows its brace, ahead
    // of the older ones.
    auto v = find_json_root_member(blanked, key);
    if (!v || *v >= blanked.size() || blanked[*v] != '{') return fail("server list not found");
    out.append(text.substr(0, *v + 1));
    out += "\n    " + member;
    if (!list->empty()) out += ",";
    out.append(text.substr(*v + 1));
  } else {
    expected[k] = sorted_json::object();
    expected[k][n] = entry;
    // The document parsed as an object, so the first byte that is not blank is its opening brace.
    size_t brace = skip_blanks(blanked, 0);
    out.append(text.substr(0, brace + 1));
    out += "\n  " + quoted(key) + ": { " + member + " }";
    if (!doc.empty()) out += ",";
    out.append(text.substr(brace + 1));
  }
  return verified(std::move(out), expected);
}

}  // namespace qm::mcp_config
