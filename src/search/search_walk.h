#pragma once
// The file index: the list of files of the folder walked last, shared
// read-only with every search of that folder for up to 30 seconds, marked
// stale by file changes and rebuilt in the background by one coalescing worker.
//
// Locks: INDEX_BUILD_LOCK (one build at a time) is taken before FILE_INDEX (the
// cached slot, held only for a lookup or a replacement, never during a walk).
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::search {

inline constexpr size_t kIndexMaxFiles = 100'000;
inline constexpr size_t kIndexKeepFiles = 20'000;
inline constexpr std::chrono::seconds kIndexMaxAge{30};
inline constexpr uint64_t kIndexMaxFileSize = 2 * 1024 * 1024;
inline constexpr int kIndexMaxDepth = 15;

using FileList = std::shared_ptr<const std::vector<std::string>>;

// The index's list for `root` (the root as given joined with each path below
// it, ascending in path order, at most 20,000), from the cache when fresh,
// else walked now. Never fails: an unreadable root gives an empty list.
FileList walk_search_files(const std::string& root);
// The same list; when it has to be walked, `found` also sees each file as the
// walk collects it, from the walker threads, so work on the files can start
// before the walk ends. Every file of the list is seen exactly once, unless
// the walk collected more than 20,000: then `found` saw files that the list
// leaves out. From the cache, `found` is not called.
using FoundFile = std::function<void(const std::string& path)>;
FileList walk_search_files(const std::string& root, const FoundFile& found);
FileList lookup_cached_index(const std::string& root);
// Marks every cached index stale and has the cached root rebuilt in the
// background; returns at once.
void refresh_search_index();

bool is_skipped_dir_name(std::string_view name);
bool is_skipped_file(std::string_view path);

// Path order: component by component, bytes compared, a leading part first.
bool path_order_less(std::string_view a, std::string_view b);

// For measurements: make the cache stale without a rebuild, and the number of
// files the last walk collected before the 20,000 were kept.
void mark_search_index_stale();
size_t last_walk_collected();

}  // namespace qm::search
