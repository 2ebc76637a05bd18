/*
 * Checks and compiles a request, then runs it on a detached thread that streams matches to a sink.
 * Files are searched during the folder walk or afterwards on the pool; both ways hand hit lists to
 * a HitChannel, which the search thread empties into batches. An atomic flag per batch id links
 * the parts: cancel_search sets it from outside, the search thread sets it at the hit limit, and
 * the scanning code polls it. It is registered before the thread starts, and the search removes it
 * after sending the final batch.
 */
#include "search/search.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/filesystem/path_text.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "platform/fs_at.h"
#include "search/search_pool.h"
#include "search/search_scan.h"

namespace qm::search {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// This mutex and the map below are allocated once and not destroyed, since detached search threads
// may still use them while static objects are torn down at exit.
std::mutex& registry_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_map<std::string, Flag>& search_cancel_flags() {
  static auto* map = new std::unordered_map<std::string, Flag>();
  return *map;
}

// Takes over a flag that is already there: if cancel_search ran first for this id, the search
// starts with its flag set, skips the walk and sends just the final batch.
Flag register_flag(const std::string& id) {
  std::lock_guard lock(registry_lock());
  auto& slot = search_cancel_flags()[id];
  if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
  return slot;
}

void remove_flag(const std::string& id) {
  std::lock_guard lock(registry_lock());
  search_cancel_flags().erase(id);
}

// Hit lists from the per-file tasks to the search thread; one message per file.
class HitChannel {
 public:
  void send(std::vector<SearchMatch>&& hits) {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the search thread has gone
    queue_.push_back(std::move(hits));
    cv_.notify_one();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_one();
  }
  // Called when the search thread stops reading: frees what is queued, and later send() calls drop
  // their lists instead of piling them up.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  enum class Got { Hits, Timeout, Finished };
  // Queued hits come before the finished state, so lists sent ahead of finish() are still handed
  // out, one per call. The timeout lets the caller look at its cancel flag and flush timer while
  // no hits arrive.
  Got receive(std::vector<SearchMatch>& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || finished_; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return Got::Hits;
    }
    return finished_ ? Got::Finished : Got::Timeout;
  }

 private:
  std::mutex mutex_;  // a leaf
  std::condition_variable cv_;
  std::deque<std::vector<SearchMatch>> queue_;
  bool finished_ = false;
  bool closed_ = false;
};

struct SearchContext {
  BatchSink sink;
  std::string root;
  std::shared_ptr<const SearchMatcher> matcher;
  PathFilters filters;
  uint64_t context_lines = 0;
  std::string batch_id;
  Flag cancel;
};

FileList keep_filtered(FileList list, const std::string& root, const PathFilters& filters) {
  if (!filters.include && !filters.exclude) return list;
  auto kept = std::make_shared<std::vector<std::string>>();
  for (const auto& p : *list)
    if (file_passes_filters(filters, root, p)) kept->push_back(p);
  return kept;
}

std::vector<SearchMatch> search_one_file(const std::atomic<bool>& cancel, const SearchMatcher& matcher,
                                         uint64_t context_lines, const std::string& path) {
  if (cancel.load(std::memory_order_relaxed)) return {};
  // One buffer per thread, reused from file to file. The text returned is a view into it, so
  // scanning must end before this thread reads its next file.
  thread_local std::string buffer;
  auto text = read_search_text(path, kSearchFileLimit, buffer);
  if (!text) return {};
  return scan_file_matches(path, *text, matcher, cancel, context_lines).hits;
}

// Hits of files searched while the walk runs; they wait for its end, since a
// walk that collects more files than the index keeps leaves some files out.
struct EarlyHits {
  std::mutex mutex;  // a leaf
  std::vector<std::vector<SearchMatch>> per_file;
  size_t total = 0;
  std::atomic<size_t> seen{0};  // files the walk reported
};

// The files to search. When the list had to be walked, its files were searched
// as they were found: then their hits are on the channel already and the list
// returned is empty.
FileList walk_and_search(const SearchContext& ctx, HitChannel& channel) {
  EarlyHits early;
  FileList list = walk_search_files(ctx.root, [&](const std::string& path) {
    // Past the files the index keeps, the early hits will not be used.
    if (early.seen.fetch_add(1, std::memory_order_relaxed) >= kIndexKeepFiles) return;
    if ((ctx.filters.include || ctx.filters.exclude) && !file_passes_filters(ctx.filters, ctx.root, path)) return;
    {
      // The lock covers the check and not the scan, so overlapping calls may take total past the
      // limit; the search thread trims the surplus.
      std::lock_guard lock(early.mutex);
      if (early.total >= kHitsPerSearch) return;  // as many as the search sends
    }
    auto hits = search_one_file(*ctx.cancel, *ctx.matcher, ctx.context_lines, path);
    if (hits.empty()) return;
    std::lock_guard lock(early.mutex);
    early.total += hits.size();
    early.per_file.push_back(std::move(hits));
  });
  const size_t seen = early.seen.load();
  // Zero means the walk reported nothing, as when the list came ready from the index. A differing
  // count, say 12 files reported but 10 listed, means early hits may come from files outside the
  // list. They are dropped and the list is searched afresh; none was sent yet, so no hit shows up
  // twice.
  if (seen == 0 || seen != list->size()) return keep_filtered(std::move(list), ctx.root, ctx.filters);
  for (auto& hits : early.per_file) channel.send(std::move(hits));
  return std::make_shared<const std::vector<std::string>>();
}

fw::json batch_payload(const std::string& id, const std::vector<SearchMatch>& matches, bool done) {
  fw::json payload = fw::json::object();
  payload["batchId"] = id;
  fw::json list = fw::json::array();
  for (const auto& m : matches) list.push_back(search_match_json(m));
  payload["matches"] = std::move(list);
  payload["done"] = done;
  return payload;
}

void search_thread(SearchContext ctx) {
  auto channel = std::make_shared<HitChannel>();
  FileList list = ctx.cancel->load(std::memory_order_relaxed) ? std::make_shared<const std::vector<std::string>>()
                                                              : walk_and_search(ctx, *channel);
  if (list->empty()) {
    channel->finish();
  } else {
    // The producer hands the files to the pool and waits; it may outlive this thread.
    std::thread([list, channel, cancel = ctx.cancel, matcher = ctx.matcher, context = ctx.context_lines] {
      parallel_for_each(list->size(), [&](size_t, size_t i) {
        auto hits = search_one_file(*cancel, *matcher, context, (*list)[i]);
        if (!hits.empty()) channel->send(std::move(hits));
      });
      channel->finish();
    }).detach();
  }

  std::vector<SearchMatch> batch;
  batch.reserve(kBatchFlushSize);
  size_t sent = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<SearchMatch> hits;
    bool finished = false;
    switch (channel->receive(hits, kReceiveTimeout)) {
      case HitChannel::Got::Hits: {
        // Cannot go below zero, as the loop ends once sent plus batch reaches the limit. With 4900
        // sent and 80 in the batch, a list of 50 is cut to 20.
        size_t room = kHitsPerSearch - sent - batch.size();
        if (hits.size() > room) hits.resize(room);
        for (auto& h : hits) batch.push_back(std::move(h));
        break;
      }
      case HitChannel::Got::Timeout:
        break;
      case HitChannel::Got::Finished:
        finished = true;
        break;
    }
    size_t total = sent + batch.size();
    auto now = std::chrono::steady_clock::now();
    // A file's list is added whole, so a batch can pass the flush size: 240 waiting plus 30 new go
    // out as 270. Smaller batches wait until 60 ms have passed since the last flush, or until the
    // end.
    if (!batch.empty() && (total >= kHitsPerSearch || batch.size() >= kBatchFlushSize || finished ||
                           now - last >= kBatchFlushInterval)) {
      ctx.sink(batch_payload(ctx.batch_id, batch, false));
      sent += batch.size();
      batch.clear();
      last = now;
    }
    // Setting the flag makes the files still waiting on the pool return at once, as nobody will
    // read their hits.
    if (total >= kHitsPerSearch) {
      ctx.cancel->store(true, std::memory_order_relaxed);
      break;
    }
    if (finished || ctx.cancel->load(std::memory_order_relaxed)) break;
  }
  ctx.sink(batch_payload(ctx.batch_id, {}, true));
  remove_flag(ctx.batch_id);
  channel->close();
}

}  // namespace

bool GlobSet::matches(std::string_view candidate) const {
  for (const auto& g : globs)
    if (g.matches(candidate)) return true;
  return false;
}

Result<std::optional<GlobSet>> parse_glob_list(std::string_view list) {
  GlobSet set;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view typed = trim_unicode_white_space(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (!typed.empty()) {
      std::string piece(typed);
      for (char& c : piece)
        if (c == '\\') c = '/';
      while (piece.starts_with("./")) piece.erase(0, 2);
      piece.resize(trim_ascii_end(piece, "/").size());
      std::string g;
      if (piece.empty()) g = "**/";
      else if (piece.front() == '/') g = piece.substr(piece.find_first_not_of('/') == std::string::npos
                                                           ? piece.size()
                                                           : piece.find_first_not_of('/'));
      else if (piece.starts_with("**/")) g = piece;
      else g = "**/" + piece;
      for (const std::string& text : {g, g + "/**"}) {
        auto glob = Glob::compile(text, {.literal_separator = false, .case_insensitive = true});
        if (!glob) return fail("Invalid pattern \"" + std::string(typed) + "\": " + glob.error().message);
        set.globs.push_back(std::move(*glob));
      }
    }
    if (comma == list.size()) break;
  }
  if (set.globs.empty()) return std::optional<GlobSet>();
  return std::optional<GlobSet>(std::move(set));
}

Result<PathFilters> build_path_filters(const std::optional<std::string>& include,
                                       const std::optional<std::string>& exclude) {
  PathFilters f;
  f.include = TRY(parse_glob_list(include.value_or("")));
  f.exclude = TRY(parse_glob_list(exclude.value_or("")));
  return f;
}

// Exclude is asked first and wins: with include "src" and exclude "*.js", src/a.js is refused. A
// path that is not below the root is matched in full.
bool file_passes_filters(const PathFilters& filters, std::string_view root, std::string_view path) {
  std::string candidate = files::relative_below(path, root).value_or(std::string(path));
  for (char& c : candidate)
    if (c == '\\') c = '/';
  if (filters.exclude && filters.exclude->matches(candidate)) return false;
  if (!filters.include) return true;
  return filters.include->matches(candidate);
}

// The checks come before register_flag, so a refused request leaves no entry behind. Batches may
// reach the sink before this returns; a caller that passes its own batch id can already recognise
// them.
Result<std::string> start_search(const SearchRequest& r, BatchSink sink) {
  if (r.query.empty()) return fail("Empty query");
  auto matcher = TRY(build_search_matcher(r.query, r.case_sensitive, r.whole_word, r.use_regex));
  auto filters = TRY(build_path_filters(r.include_pattern, r.exclude_pattern));
  bool is_dir = false;
  if (!platform::has_nul(r.root))
    if (auto st = platform::stat_at(AT_FDCWD, r.root, true)) is_dir = S_ISDIR(st->st_mode);
  if (!is_dir) return fail("Not a directory: " + r.root);
  std::string id = r.batch_id ? *r.batch_id : uuid_v4();
  SearchContext ctx{std::move(sink), r.root, std::move(matcher), std::move(filters), r.context_lines, id,
                    register_flag(id)};
  std::thread(search_thread, std::move(ctx)).detach();
  return id;
}

// An unknown id gets a flag that is set from the start, so a cancel that overtakes its search
// still works. Past 64 entries, flags already set are pruned so that such leftovers don't pile up;
// a running search holds its own reference and still sees its cancel.
void cancel_search(const std::string& batch_id) {
  std::lock_guard lock(registry_lock());
  auto& map = search_cancel_flags();
  if (map.size() > kRegistryPruneAbove)
    std::erase_if(map, [](const auto& entry) { return entry.second->load(std::memory_order_relaxed); });
  auto& slot = map[batch_id];
  if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
  slot->store(true, std::memory_order_relaxed);
}

}  // namespace qm::search
