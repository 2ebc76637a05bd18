#pragma once
// The matching core of the content search: a query compiled into one matcher,
// a file read under the search's limits, and one file's hits with snippets,
// UTF-16 highlight offsets and context lines.
//
// The pattern language is that of the engine under engine/ (linear-time
// matching, no backreferences or look-around, Unicode classes and word
// boundaries). "." matches neither "\r" nor "\n"; each line is matched on its
// own, so "^" and "$" meet its edges.
//
// Scanning a file: one pass of the engine over the whole text finds the next
// line that can hold a match, and only such lines are matched.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The compiled query: immutable, shared by every thread scanning for one search.
struct SearchMatcher;

// Fails with the "regex parse error:" frame, or "Compiled regex exceeds size
// limit of 10485760 bytes.".
Result<std::shared_ptr<const SearchMatcher>> build_search_matcher(std::string_view query, bool case_sensitive,
                                                                  bool whole_word, bool use_regex);

// The file's bytes (held in `buffer`, reused across calls by its thread), or
// nothing when the file is to be skipped: it cannot be opened or read, is not a
// regular file (opening never blocks), is larger than `limit` (also after
// growing), or holds a NUL in its first 8,192 bytes.
// Validity of UTF-8 is checked by scan_file_matches once a file matches.
// `buffer` only grows, so a thread's reads allocate once.
std::optional<std::string_view> read_search_text(const std::string& path, uint64_t limit, std::string& buffer);

struct ScanResult {
  std::vector<SearchMatch> hits;
};

ScanResult scan_file_matches(std::string_view path, std::string_view text, const SearchMatcher& matcher,
                             const std::atomic<bool>& cancel, uint64_t context_lines);

// Whether the whole-text pass finds a line that may hold a match. Never
// false for a text that holds one.
bool passes_prefilter(const SearchMatcher& matcher, std::string_view text);

}  // namespace qm::search
