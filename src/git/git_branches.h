#pragma once
// The current branch, the branch list and switching. The reading commands take
// only the runner lock, run by run; git_switch holds GitOperationLock throughout.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::git {

// The current branch's short name, "HEAD" when detached. Fails with "no-repo" or git's sentence.
Result<std::string> git_branch(const std::filesystem::path& root);

// Names from "for-each-ref" lines "<short name> <symref>": a line whose symref
// part is empty (it ends in a space) is a branch; symbolic refs are dropped.
std::vector<std::string> parse_branch_list(std::string_view output);

// Local branches, then remote-tracking ones, as git sorts them.
Result<std::vector<std::string>> git_branches(const std::filesystem::path& root);

// Switches to `branch`, creates it (`create`), or checks a remote-tracking branch
// out as a new local branch that tracks it. A name that is empty or begins with
// "-" is refused with "Invalid branch name" before any git run.
Status git_switch(const std::filesystem::path& root, const std::string& branch, bool create);

}  // namespace qm::git
