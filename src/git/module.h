#pragma once
#include "framework/module.h"

namespace qm::git {

// Git: status, staging, discarding, init, commit, working-tree diffs, ignore
// rules, branches, remotes and sync, the log and file history, commit details
// and diffs, cherry-pick and revert, all by running the git executable.
fw::Module git_module();

}  // namespace qm::git
