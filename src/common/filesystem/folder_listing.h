#pragma once
// One folder's entries as the file tree and the plug-in file tools show them,
// read from a held folder descriptor without opening any entry, and their
// order: folders first, then by the fully lower-cased name's bytes, then by
// listing position.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::files {

struct FsEntry {
  std::string name;  // valid UTF-8 (ill-formed bytes became U+FFFD)
  std::string path;  // the folder as the caller gave it, joined with the name
  bool is_directory = false;  // a real folder; a link to one is false
  std::optional<uint64_t> size;  // 0 for folders
};

// Reads the held folder to its end. An entry that vanished or cannot be
// examined is left out; "." and ".." never appear. Never fails.
std::vector<FsEntry> list_folder_entries(int folder_fd, std::string_view folder_path);

struct LimitedListing {
  std::vector<FsEntry> entries;
  bool truncated = false;  // another entry came after `max_entries`
};
// The same, stopping once `max_entries` are collected and another entry
// arrives; a failed read of the folder is the failure.
Result<LimitedListing> list_folder_entries_limited(int folder_fd, std::string_view folder_path, size_t max_entries);

struct FolderSortKey {
  bool not_folder;
  std::string lower_name;
  size_t position;
};

std::vector<FolderSortKey> folder_entry_sort_keys(const std::vector<FsEntry>& entries);
// Ascending by kind (folders first), lower-cased name bytes, position.
void sort_folder_entries(std::vector<FolderSortKey>& keys);
// The same order by insertion, for 20 keys or fewer.
void sort_folder_entries_insertion_step(std::vector<FolderSortKey>& keys);
// Keys, sort and reorder in one step.
void sort_fs_entries(std::vector<FsEntry>& entries);

}  // namespace qm::files
