/*
 * Reads rg's line-by-line JSON output into flat match records, and separately builds the pattern
 * to pass to rg.
 */
#include "support/rg_json.h"

#include <nlohmann/json.hpp>

namespace qm::test {

std::vector<RgMatch> parse_rg_json(std::string_view output) {
  std::vector<RgMatch> matches;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    // The false argument turns off exceptions: a bad line comes back as a discarded value and is
    // skipped below.
    auto record = nlohmann::json::parse(output.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (record.is_discarded() || !record.is_object() || record.value("type", "") != "match") continue;
    auto& data = record["data"];  // not const: a missing key reads as null
    if (!data["path"].contains("text") || !data["lines"].contains("text")) continue;
    std::string line = data["lines"]["text"];
    if (line.ends_with("\n")) {
      line.pop_back();
      if (line.ends_with("\r")) line.pop_back();
    }
    // A line with two hits gives two entries with the same number and text.
    for (const auto& sub : data["submatches"])
      matches.push_back({data["path"]["text"], data["line_number"], line, sub["start"], sub["end"]});
  }
  return matches;
}

std::string rg_pattern(std::string_view query, bool regex, bool whole_word) {
  std::string body;
  if (regex) {
    body = query;
  } else {
    for (char c : query) {
      if (std::string_view("\\.+*?()|[]{}^$#&-~").find(c) != std::string_view::npos) body += '\\';
      body += c;
    }
  }
  // The group makes \b apply to the whole pattern: a|b becomes \b(?:a|b)\b, where \ba|b\b would
  // bind one boundary to each branch.
  return whole_word ? "\\b(?:" + body + ")\\b" : body;
}

}  // namespace qm::test
