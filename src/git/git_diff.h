#pragma once
// The diff of one changed file of the working tree: "staged" (index against
// HEAD), "untracked" (the file against the empty file) or, for any other kind,
// the unstaged change.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::git {

// The first "fatal:", "error:" or "usage:" line of git's standard error, as
// the command's error text; none when git only warned.
std::optional<std::string> diff_error_line(std::string_view err);

// Fails with "no-repo", "Path is outside the repository" (an absolute path, a
// ".." segment, or for "untracked" a parent folder that resolves outside the
// repository), the runner's sentence, or git's error line.
Result<std::string> git_diff(const std::filesystem::path& root, const std::string& path, const std::string& kind);

}  // namespace qm::git
