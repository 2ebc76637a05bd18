/*
 * Reads, adds and removes MCP server tables in TOML text, returning new text without touching a
 * file. Each entry point goes through parse, which measures the nesting and only then lets toml++
 * build its tables. Additions append a block at the end; removal copies the text line by line and
 * leaves out the named server. Edited text is parsed again before it is returned, so an edit that
 * came out wrong becomes an error instead of a result.
 */
#include "plugins/mcp_config/toml_entry_edit.h"

#include <optional>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/unicode_text.h"
#include "framework/json_fwd.h"

namespace qm::mcp_config {
using fw::sorted_json;

namespace {

constexpr const char* kUnsafeInsert = "config.toml could not be edited safely";
constexpr const char* kUnsafeRemove = "config.toml could not be edited safely; edit it by hand";

// As deep as any reader of other programs' files goes.
constexpr size_t kMaxTomlDepth = 128;

// The reader builds, copies and frees tables recursively, and dotted keys and
// headers nest without bound (its own limit covers inline values only), so
// the text's nesting is measured first. Dots of every key of one expression
// add up: an over-count, never an under-count. The position where the limit
// is passed, or nothing.
std::optional<std::pair<size_t, size_t>> too_deep_at(std::string_view t) {
  size_t line = 1, line_start = 0;
  size_t table = 0;        // levels of the last header
  size_t dots = 0;         // dots in the keys of the current expression
  std::string open;        // the inline arrays and tables around here
  bool key = true;         // reading a key
  bool header = false;
  size_t header_levels = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"' || c == '\'') {
      const bool multi = t.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      size_t j = i + (multi ? 3 : 1);
      for (; j < t.size(); ++j) {
        if (c == '"' && t[j] == '\\') {
          ++j;
          continue;
        }
        if (t[j] == '\n') {
          if (!multi) break;
          ++line;
          line_start = j + 1;
        }
        if (t[j] == c && (!multi || t.substr(j, 3) == t.substr(i, 3))) {
          j += multi ? 2 : 0;
          break;
        }
      }
      // An unclosed one-line string ends at its line feed, which counts.
      i = !multi && j < t.size() && t[j] == '\n' ? j - 1 : j;
      continue;
    }
    if (c == '#') {
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      // Inside an open array or inline table a line feed does not end the expression, so its dots
      // stay counted and the key state is kept.
      if (open.empty()) {
        key = true;
        dots = 0;
      }
      continue;
    }
    if (header) {
      if (c == '.') ++header_levels;
      else if (c == ']') {
        header = false;
        table = header_levels;
        key = false;
      }
    } else if (key) {
      if (c == '[' && open.empty() && dots == 0) {
        header = true;
        header_levels = 1;
        if (i + 1 < t.size() && t[i + 1] == '[') ++i;
      } else if (c == '.') {
        ++dots;
      } else if (c == '=') {
        key = false;
      } else if (c == '}' && !open.empty()) {
        open.pop_back();  // an empty inline table
        key = false;
      }
    } else if (c == '[' || c == '{') {
      open += c;
      // A table opens on a key, an array on a value; without the distinction the dot in 1.5 would
      // count as a key's dot. The comma case below decides the same way from the innermost
      // bracket.
      key = c == '{';
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty()) {
      key = open.back() == '{';
    }
    // Under [a.b.c], the line x.y = [1] reaches 3 header levels, 1 dot, 1 for the key itself and 1
    // open bracket, 6 in all. A sum of 128 still passes; 129 is reported.
    if (table + dots + 1 + open.size() > kMaxTomlDepth) return std::pair{line, i - line_start + 1};
  }
  return std::nullopt;
}

Result<toml::table> parse(std::string_view text) {
  // Must come before toml::parse: recursion that exhausts the stack is not an exception, so the
  // catch below could not turn it into an error.
  if (auto at = too_deep_at(text))
    return fail("recursion limit exceeded (line " + std::to_string(at->first) + ", column " +
                std::to_string(at->second) + ")");
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                std::to_string(at.column) + ")");
  }
}

template <class T>
std::string text_of(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Recurses once per level, which parse has already bounded. Dates and times have no JSON type and
// become text; a node of no listed kind becomes null.
sorted_json to_json(const toml::node& node) {
  if (auto t = node.as_table()) {
    sorted_json out = sorted_json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = to_json(v);
    return out;
  }
  if (auto a = node.as_array()) {
    sorted_json out = sorted_json::array();
    for (const auto& v : *a) out.push_back(to_json(v));
    return out;
  }
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  if (auto d = node.as_date()) return text_of(d->get());
  if (auto t = node.as_time()) return text_of(t->get());
  if (auto dt = node.as_date_time()) return text_of(dt->get());
  return nullptr;
}

// Null both when the key is missing and when it holds something other than a table, so callers
// treat the two alike.
const toml::table* servers_table(const toml::table& doc) { return doc["mcp_servers"].as_table(); }

std::string with_final_line_feed(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The part of a header's inside between dots, trimmed and unquoted.
std::string header_part(std::string_view part) {
  part = trim_unicode_white_space(part);
  while (!part.empty() && part.front() == '"') part.remove_prefix(1);
  while (!part.empty() && part.back() == '"') part.remove_suffix(1);
  return std::string(part);
}

// Expects a line that begins with a bracket and compares only the first two dotted parts, so the
// server's subtables match as well: [mcp_servers.foo.env] yields mcp_servers and foo. A header
// without a dot, such as [mcp_servers], does not match.
bool header_names_server(std::string_view trimmed, std::string_view name) {
  std::string_view inside = trimmed.substr(1);
  size_t close = inside.find(']');
  if (close != std::string_view::npos) inside = inside.substr(0, close);
  size_t dot = inside.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view rest = inside.substr(dot + 1);
  size_t dot2 = rest.find('.');
  if (dot2 != std::string_view::npos) rest = rest.substr(0, dot2);
  return header_part(inside.substr(0, dot)) == "mcp_servers" && header_part(rest) == name;
}

}  // namespace

Result<sorted_json> parse_toml_document(std::string_view text) {
  toml::table doc = TRY(parse(text));
  return to_json(doc);
}

Result<std::optional<sorted_json>> read_toml_bridge_entry(std::string_view text) {
  toml::table doc = TRY(parse(text));
  const toml::table* servers = servers_table(doc);
  if (!servers) return std::optional<sorted_json>();
  const toml::node* entry = servers->get("quillmere");
  if (!entry) return std::optional<sorted_json>();
  return std::optional<sorted_json>(to_json(*entry));
}

Result<std::string> insert_toml_bridge_entry(std::string_view text, std::string_view command,
                                             const std::vector<std::string>& args) {
  auto current = TRY(read_toml_bridge_entry(text));
  // An entry already there is kept whatever its command is, and the text goes back unchanged.
  if (current) return std::string(text);
  std::string out = with_final_line_feed(text);
  out += "\n[mcp_servers.quillmere]\n";
  // JSON's string escapes are also valid in TOML's double-quoted strings, so dump serves as the
  // quoting here and for the arguments.
  out += "command = " + sorted_json(std::string(command)).dump() + "\n";
  out += "args = " + sorted_json(args).dump() + "\n";
  // Appending can still fail: if mcp_servers is an inline table or no table at all, the new header
  // is not allowed or does not land where it is looked up, and this read shows it.
  auto back = read_toml_bridge_entry(out);
  if (!back || !*back || !(*back)->is_object() || !(*back)->contains("command") ||
      (**back)["command"] != sorted_json(std::string(command)))
    return fail(kUnsafeInsert);
  return out;
}

Result<std::string> remove_toml_server_entry(std::string_view text, std::string_view name) {
  toml::table doc = TRY(parse(text));
  const toml::table* servers = servers_table(doc);
  if (!servers || !servers->contains(name)) return fail("Server not found in this config");
  // What the document should mean afterwards, worked out on a copy of the parsed tables; the line
  // filter below is judged against it.
  toml::table expected = doc;
  expected["mcp_servers"].as_table()->erase(name);

  std::string output, held;
  bool skipping = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.starts_with('[')) {
      if (header_names_server(trimmed, name)) {
        held.clear();
        skipping = true;
      } else {
        output += held;
        held.clear();
        output.append(line);
        skipping = false;
      }
      continue;
    }
    if (skipping) {
      // Blank and comment lines may introduce the next table, so they wait in held. A header that
      // is not this server's writes them out before itself; a further setting or subtable of the
      // removed server drops them.
      if (trimmed.empty() || trimmed.starts_with('#')) held.append(line);
      else held.clear();
      continue;
    }
    output.append(line);
  }

  toml::table result = TRY(parse(output));
  const toml::table* expected_servers = servers_table(expected);
  // Removing the only [mcp_servers.x] can leave no mcp_servers in the text, while expected keeps
  // an empty one. Adding it to result evens out the comparison and does not alter output.
  if (!result.contains("mcp_servers") && expected_servers && expected_servers->empty())
    result.insert("mcp_servers", toml::table{});
  // The filter knows lines, not TOML, so a bracket that opens a line inside a multi-line value can
  // mislead it; a difference in the parsed values refuses the edit.
  if (result != expected) return fail(kUnsafeRemove);
  return output;
}

Result<std::string> insert_toml_server_entry(std::string_view text, std::string_view name,
                                             const std::vector<std::pair<std::string, sorted_json>>& fields) {
  toml::table doc = TRY(parse(text));
  if (const toml::table* servers = servers_table(doc); servers && servers->contains(name))
    return fail("A server named \"" + std::string(name) + "\" already exists");
  std::string out = with_final_line_feed(text);
  // The name is always quoted, so a dot in it does not split the key: a.b becomes
  // [mcp_servers."a.b"].
  out += "\n[mcp_servers." + sorted_json(std::string(name)).dump() + "]\n";
  // Keys are written bare, so they must be valid TOML bare keys. Values must read the same in both
  // formats, as strings, booleans and arrays of them do; a JSON object with members has colons and
  // would fail the parse below.
  for (const auto& [key, value] : fields) out += key + " = " + value.dump() + "\n";
  toml::table back = TRY(parse(out));
  const toml::table* servers = servers_table(back);
  if (!servers || !servers->contains(name)) return fail(kUnsafeInsert);
  return out;
}

}  // namespace qm::mcp_config
