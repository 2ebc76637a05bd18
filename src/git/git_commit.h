#pragma once
// Recording a commit: modes "staged", "tracked" (-a) and "all" (add -A first),
// with amend, sign-off and skipping hooks. The answer is always the fresh
// status, the outcome in its `error`.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "git/git_status.h"

namespace qm::git {

struct CommitOptions {
  bool amend = false;
  bool signoff = false;
  bool skip_hooks = false;
};

// The page's form: an object with exactly `amend`, `signoff` and `skipHooks`
// (booleans), or an array of exactly three booleans in that order.
Result<CommitOptions> read_commit_options(const fw::json& value);

GitStatusResult git_commit(const std::filesystem::path& root, const std::string& message,
                           const std::optional<std::string>& mode, const std::optional<CommitOptions>& options);

}  // namespace qm::git
