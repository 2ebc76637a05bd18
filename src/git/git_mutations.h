#pragma once
// Staging, unstaging, discarding one path and creating a repository. Each holds
// GitOperationLock for its whole body and answers the fresh status, a failure
// inside its `error`.
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_status.h"

namespace qm::git {

GitStatusResult git_stage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all);
GitStatusResult git_unstage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all);

// The path is normalised first ("." and empty segments dropped; ".." or a
// leading "/" refused, as is the repository itself). Untracked: "clean"
// (ignored files stay). Tracked: restored from HEAD; when that fails, a path
// that git says HEAD does not hold (a new file) is removed from the index and
// the working tree, and anything else answers the restore's failure.
GitStatusResult git_discard(const std::filesystem::path& root, const std::string& path, bool untracked);

// "init" in `root` itself, without looking for a repository first.
GitStatusResult git_init(const std::filesystem::path& root);

}  // namespace qm::git
