#pragma once
// Reading `rg --json`, the reference that the content search is compared
// with (its differential test and its benchmark), and writing patterns for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// One match of rg: a submatch of a "match" record.
struct RgMatch {
  std::string path;       // as rg printed it
  uint64_t line = 0;      // 1-based
  std::string line_text;  // the whole line, without its line break ("\n" or "\r\n")
  uint64_t start = 0;     // byte offsets of the match in the line
  uint64_t end = 0;
};

// Every match in rg's output, in its order. Records whose path or line is
// not UTF-8 (rg gives those as base64 "bytes") and lines that are not JSON are
// left out.
std::vector<RgMatch> parse_rg_json(std::string_view output);

// The pattern to give rg for a query of the search: a literal with rg's
// special characters escaped, and whole words as \b(?:...)\b, which is the
// pattern the search compiles.
std::string rg_pattern(std::string_view query, bool regex, bool whole_word);

}  // namespace qm::test
