#pragma once
// The file tree's changes and hand-overs to the desktop: create, rename, copy,
// delete, reveal and open. Every path first passes the path rule (absolute, no
// ".." component). Tree copies and removals work on held folder descriptors
// opened without following links, so a link swapped in mid-way is never
// followed out of the tree.
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::files {

inline constexpr const char* kPathRule = "Path must be absolute and contain no \"..\"";
inline constexpr const char* kMoveIntoItself = "Cannot move a folder into itself";
inline constexpr const char* kCopyIntoItself = "Cannot copy a folder into itself";
inline constexpr const char* kDeleteRoot = "Refusing to delete a drive root";
inline constexpr const char* kDeleteSystemOrHome = "Refusing to delete a system or home folder";
// Followed by the path of the mount point found in the tree.
inline constexpr const char* kDeleteMountPoint = "Refusing to delete across a mount point: ";
inline constexpr const char* kNoLongerExists = "Path no longer exists";
inline constexpr const char* kLaunchRefused = "Won't launch an executable or script from the file tree";
// Deeper copies are refused: a copy that reaches its own output another way
// (a bind mount) must end.
inline constexpr int kMaxCopyDepth = 128;
inline constexpr const char* kCopyTooDeep = "Cannot copy a folder tree nested more than 128 levels deep";

Result<std::string> check_absolute_path(const std::string& path);
// "\"<name>\" already exists" when the path exists (links followed).
Status ensure_not_exists(const std::string& path);
bool is_launch_blocked(const std::string& path);

Status fs_create_file(const std::string& path);
Status fs_create_dir(const std::string& path);
Status fs_rename(const std::string& from, const std::string& to);
Status fs_copy(const std::string& from, const std::string& to);
Status copy_tree(const std::string& from, const std::string& to);
Status fs_delete(const std::string& path);
Status fs_reveal(const std::string& path);
Status fs_open_default(const std::string& path);

}  // namespace qm::files
