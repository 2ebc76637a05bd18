/*
 * Reads a folder through its open descriptor and puts the entries in display order. Both listing
 * functions pass each name to describe_entry and skip those it cannot examine; they differ in how
 * they treat a read error and a limit. Sorting works on small keys that remember each entry's
 * position, and the entries themselves are moved once at the end.
 */
#include "common/filesystem/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/filesystem/path_text.h"
#include "core/unicode_case.h"
#include "core/unicode_text.h"
#include "platform/fs_at.h"

namespace qm::files {
namespace {

// Nothing when the entry vanished or cannot be examined.
std::optional<FsEntry> describe_entry(int folder_fd, std::string_view folder_path, const platform::DirEntry& e) {
  std::string raw(e.name);
  // Looks up the raw bytes, since a name repaired for display would not match the one on disk.
  // Links are not followed, so a link's size is its own.
  auto st = platform::stat_at(folder_fd, raw, /*follow=*/false);
  if (!st) return std::nullopt;
  bool dir = S_ISDIR(st->st_mode);
  std::string name = is_valid_utf8(raw) ? std::move(raw) : to_lossy_utf8(raw);
  std::string path = join_path(folder_path, name);
  return FsEntry{std::move(name), std::move(path), dir, dir ? 0 : static_cast<uint64_t>(st->st_size)};
}

}  // namespace

std::vector<FsEntry> list_folder_entries(int folder_fd, std::string_view folder_path) {
  std::vector<FsEntry> out;
  platform::DirReader reader(folder_fd);
  platform::DirEntry e;
  for (;;) {
    auto more = reader.next(e);
    // A read error ends the loop like the end of the folder, and the entries collected so far are
    // returned.
    if (!more || !*more) break;
    if (auto entry = describe_entry(folder_fd, folder_path, e)) out.push_back(std::move(*entry));
  }
  return out;
}

Result<LimitedListing> list_folder_entries_limited(int folder_fd, std::string_view folder_path, size_t max_entries) {
  LimitedListing out;
  platform::DirReader reader(folder_fd);
  platform::DirEntry e;
  for (;;) {
    auto more = TRY(reader.next(e));
    if (!more) return out;
    auto entry = describe_entry(folder_fd, folder_path, e);
    if (!entry) continue;
    // Tested only once a further describable entry is in hand: with a limit of 2, two entries are
    // not truncated and three are.
    if (out.entries.size() >= max_entries) {
      out.truncated = true;
      return out;
    }
    out.entries.push_back(std::move(*entry));
  }
}

std::vector<FolderSortKey> folder_entry_sort_keys(const std::vector<FsEntry>& entries) {
  std::vector<FolderSortKey> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys.push_back({!entries[i].is_directory, to_lower_full(entries[i].name), i});
  return keys;
}

namespace {
bool key_less(const FolderSortKey& a, const FolderSortKey& b) {
  if (a.not_folder != b.not_folder) return !a.not_folder;
  if (int c = a.lower_name.compare(b.lower_name); c != 0) return c < 0;  // bytes, shorter prefix first
  // "README" and "readme" have equal lower-cased names, so position decides. Positions are unique,
  // which gives both sorting methods the same result.
  return a.position < b.position;
}
}  // namespace

void sort_folder_entries_insertion_step(std::vector<FolderSortKey>& keys) {
  for (size_t i = 1; i < keys.size(); ++i) {
    FolderSortKey k = std::move(keys[i]);
    size_t j = i;
    // Shifts larger keys one place right until k fits; the keys before i are already sorted.
    while (j > 0 && key_less(k, keys[j - 1])) {
      keys[j] = std::move(keys[j - 1]);
      --j;
    }
    keys[j] = std::move(k);
  }
}

void sort_folder_entries(std::vector<FolderSortKey>& keys) {
  if (keys.size() <= 20) return sort_folder_entries_insertion_step(keys);
  std::sort(keys.begin(), keys.end(), key_less);
}

void sort_fs_entries(std::vector<FsEntry>& entries) {
  if (entries.size() < 2) return;
  auto keys = folder_entry_sort_keys(entries);
  sort_folder_entries(keys);
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  // Each position occurs in exactly one key, so no entry is moved from twice. Keys with positions
  // 2, 0, 1 put the third entry first.
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.position]));
  entries = std::move(sorted);
}

}  // namespace qm::files
