#pragma once
// The content search: a request is checked and compiled, registered under its
// batch id with a cancel flag, and run on a thread of its own, which takes the
// file list from the index, has the files scanned on the process-wide pool and
// streams the hits in batches ("search-results-batch"). Every search ends with
// exactly one final batch (done true, no matches), sent last.
//
// Lock: search_cancel_flags, held only for one lookup, insert, prune or removal.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "search/glob.h"
#include "search/search_walk.h"

namespace qm::search {

inline constexpr uint64_t kSearchFileLimit = 2 * 1024 * 1024;
inline constexpr size_t kHitsPerSearch = 5000;
inline constexpr size_t kBatchFlushSize = 250;
inline constexpr std::chrono::milliseconds kBatchFlushInterval{60};
inline constexpr std::chrono::milliseconds kReceiveTimeout{30};
inline constexpr size_t kRegistryPruneAbove = 64;

struct SearchRequest {
  std::string root;
  std::string query;
  bool case_sensitive = false;
  bool whole_word = false;
  bool use_regex = false;
  std::optional<std::string> include_pattern;
  std::optional<std::string> exclude_pattern;
  uint64_t context_lines = 0;
  std::optional<std::string> batch_id;
};

// Receives each SearchResultsBatch payload, in order, from the search thread.
using BatchSink = std::function<void(fw::json payload)>;

// A set of globs: matches when any of them does.
class GlobSet {
 public:
  bool matches(std::string_view candidate) const;
  std::vector<Glob> globs;
};

// One comma-separated list: nothing when it yields no glob.
Result<std::optional<GlobSet>> parse_glob_list(std::string_view list);
struct PathFilters {
  std::optional<GlobSet> include, exclude;
};
Result<PathFilters> build_path_filters(const std::optional<std::string>& include,
                                       const std::optional<std::string>& exclude);
bool file_passes_filters(const PathFilters& filters, std::string_view root, std::string_view path);

// The body of fs_search_files: the batch id, or the first failing check's sentence.
Result<std::string> start_search(const SearchRequest& request, BatchSink sink);
// The body of fs_search_cancel.
void cancel_search(const std::string& batch_id);

}  // namespace qm::search
