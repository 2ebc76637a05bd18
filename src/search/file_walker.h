#pragma once
// The parallel walk under the file index: up to `threads` walker threads share
// one stack of folders to read. Each folder is opened O_DIRECTORY|O_NOFOLLOW
// relative to its parent's held descriptor (the root by its path, following a
// link there), read with getdents, and examined without opening any entry:
// the kind comes from the listing, the size (statx) only for files that passed
// the name and ignore tests. Links are never followed.
//
// Ignore files: ".ignore" everywhere, ".gitignore" and ".git/info/exclude"
// inside a Git working tree (a ".git" folder or file at or above the folder),
// in the root's parent folders too. ".ignore" beats ".gitignore" beats the
// exclude file; within one kind the deeper folder wins; within a file the last
// matching line wins.
//
// Open descriptors stay bounded: a folder's descriptor is held only while
// children queued from it wait, and the stack is worked depth-first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm::search {

struct WalkSettings {
  size_t threads = 1;
  int max_depth = 15;               // the root is level 0; folders at this level are not read
  uint64_t max_file_size = 2 << 20;  // larger files are left out (folders exempt)
  // Folder names (valid UTF-8) not entered, file names left out.
  std::function<bool(std::string_view name)> skip_folder;
  std::function<bool(std::string_view name)> skip_file;
};

// Calls `accept` for every file that passed, from walker thread `thread`
// (0 .. threads-1), with its path: the root as given joined with the path below
// it by "/". `accept` returning false stops the whole walk. Unreadable folders
// and vanished entries are skipped.
void walk_files(const std::string& root, const WalkSettings& settings,
                const std::function<bool(size_t thread, std::string&& path)>& accept);

}  // namespace qm::search
