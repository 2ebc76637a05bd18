#pragma once
// Cherry-pick and revert from the history, their continue and abort, and which
// of them is pending. git_commit_action holds GitOperationLock throughout;
// git_pending_operation takes only the runner lock, run by run.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace qm::git {

// "cherry-pick" and "revert" need a clean working tree (untracked files count)
// and a hash of 4 to 64 hex digits naming a commit; the four continue and
// abort actions run as they are. A conflict fails with git's sentence and
// leaves the operation pending.
Status git_commit_action(const std::filesystem::path& root, const std::string& action,
                         const std::optional<std::string>& hash);

// "cherry-pick" or "revert" while its marker file exists (cherry-pick first), else none.
Result<std::optional<std::string>> git_pending_operation(const std::filesystem::path& root);

}  // namespace qm::git
