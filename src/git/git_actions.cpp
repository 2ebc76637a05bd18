/*
 * Turns an action name into one git command, after checks that depend on the action. Starting a
 * cherry-pick or revert needs a valid hash and an empty status, while continue and abort skip both
 * because a stopped operation normally leaves changes behind. git_pending_operation reads the
 * state from git's marker files, so it also sees operations begun outside this program.
 */
#include "git/git_actions.h"

#include <array>
#include <utility>

#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {
Status git_commit_action(const std::filesystem::path& root, const std::string& action,
                         const std::optional<std::string>& hash) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  if (action == "cherry-pick" || action == "revert") {
    // Only hex digits reach git from this argument.
    if (!hash || !is_commit_hash(*hash)) return fail("Invalid commit hash");
    if (!TRY(run_git(*top, {"status", "--porcelain"})).empty())
      return fail("Commit or stash your changes before changing history.");
    // The ^{commit} suffix makes git fail here if the hash is unknown or names a tree or blob,
    // before history is touched.
    TRY(run_git(*top, {"rev-parse", "--verify", *hash + "^{commit}"}));
    if (action == "cherry-pick") return run_git_status(*top, {"cherry-pick", *hash});
    return run_git_status(*top, {"revert", "--no-edit", *hash});
  }
  // The editor "true" keeps the prepared message: no editor can open here.
  if (action == "cherry-pick-continue") return run_git_status(*top, {"-c", "core.editor=true", "cherry-pick", "--continue"});
  if (action == "cherry-pick-abort") return run_git_status(*top, {"cherry-pick", "--abort"});
  if (action == "revert-continue") return run_git_status(*top, {"-c", "core.editor=true", "revert", "--continue"});
  if (action == "revert-abort") return run_git_status(*top, {"revert", "--abort"});
  return fail("Unknown history action");
}

Result<std::optional<std::string>> git_pending_operation(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  static constexpr std::array<std::pair<const char*, const char*>, 2> markers = {
      {{"CHERRY_PICK_HEAD", "cherry-pick"}, {"REVERT_HEAD", "revert"}}};
  for (const auto& [marker, meaning] : markers) {
    // Git is asked for the path because a linked worktree keeps its markers outside the top
    // folder's .git. If the answer is absolute, the / operator below drops *top and uses it alone.
    const std::string where = trimmed(TRY(run_git(*top, {"rev-parse", "--git-path", marker})));
    std::error_code ec;
    if (std::filesystem::exists(*top / where, ec)) return std::optional<std::string>(meaning);
  }
  return std::optional<std::string>();
}

}  // namespace qm::git
