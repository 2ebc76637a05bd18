#pragma once
#include "framework/module.h"

namespace qm::git {

// Git: status, staging, discarding, init, commit, working-tree diffs and
// ignore rules, all by running the git executable.
fw::Module git_module();

}  // namespace qm::git
