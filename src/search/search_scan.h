#pragma once
// The matching core of the content search: a query compiled into one matcher,
// a file read under the search's limits, and one file's hits with snippets,
// UTF-16 highlight offsets and context lines.
//
// The pattern language is linear-time: backreferences, look-around, atomic
// groups, recursion, conditionals and backtracking verbs are refused. Queries
// compile with PCRE2 (UTF, Unicode properties, JIT); "(?mR)" or "(?mRi)" is
// expressed as options: multi-line, CR/LF/CRLF line ends, caseless.
//
// Scanning a file: a required literal (the query itself, or a literal every
// match of a regular expression contains) is looked for with memchr/memmem
// first; then the whole text is tested once, invalid UTF-8 never matching;
// only a file that matches is checked for valid UTF-8 and split into lines,
// and only lines holding the literal are matched line by line.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::search {

inline constexpr size_t kBinaryTestBytes = 8192;
inline constexpr size_t kHitsPerFile = 100;
inline constexpr size_t kSnippetBefore = 48;
inline constexpr size_t kLongestHighlight = 300;
inline constexpr size_t kSnippetAfter = 200;
inline constexpr size_t kCompiledSizeLimit = 10 * 1024 * 1024;

struct SearchMatch {
  std::string path;
  uint64_t line = 0;
  uint64_t col = 0;
  std::string line_text;
  uint64_t match_start = 0;
  uint64_t match_end = 0;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
};

fw::json search_match_json(const SearchMatch& m);

struct SearchMatcher {
  Regex whole;  // the whole-text test: input may be invalid UTF-8
  Regex line;   // per line, on text known valid
  std::string literal;  // a substring every match holds ("" when none is known)
  bool literal_caseless = false;  // ASCII letters of `literal` (lower case) match either case
};

// Fails with the "regex parse error:" frame, or "Compiled regex exceeds size
// limit of 10485760 bytes.".
Result<std::shared_ptr<const SearchMatcher>> build_search_matcher(std::string_view query, bool case_sensitive,
                                                                  bool whole_word, bool use_regex);

// The file's bytes (held in `buffer`, reused across calls by its thread), or
// nothing when the file is to be skipped: it cannot be opened or read, is larger than
// `limit` (also after growing), or holds a NUL in its first 8,192 bytes.
// Validity of UTF-8 is checked by scan_file_matches once a file matches.
// `buffer` only grows, so a thread's reads allocate once.
std::optional<std::string_view> read_search_text(const std::string& path, uint64_t limit, std::string& buffer);

struct ScanResult {
  std::vector<SearchMatch> hits;
  bool limit_hit = false;  // a match or heap limit ended the scan
};

ScanResult scan_file_matches(std::string_view path, std::string_view text, const SearchMatcher& matcher,
                             const std::atomic<bool>& cancel, uint64_t context_lines);

// A literal every match of the pattern holds (exact bytes), or "" when none is
// found. Conservative: never a literal that some match lacks.
std::string required_literal(std::string_view pattern);

}  // namespace qm::search
