/*
 * Reads the current branch and the branch list from git, and switches branches under the operation
 * lock. Names go to git as separate arguments, and git_switch checks them before it picks the form
 * of the switch command.
 */
#include "git/git_branches.h"

#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {

Result<std::string> git_branch(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  return trimmed(TRY(run_git(*top, {"rev-parse", "--abbrev-ref", "HEAD"})));
}

// The format puts a space after each name, then a symbolic ref's target. "main " is kept as
// "main", while a line such as "origin/HEAD refs/remotes/origin/main" does not end in a space and
// is dropped.
std::vector<std::string> parse_branch_list(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : split_git_lines(output)) {
    if (line.empty() || line.back() != ' ') continue;
    line.remove_suffix(1);
    names.emplace_back(line);
  }
  return names;
}

Result<std::vector<std::string>> git_branches(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  return parse_branch_list(
      TRY(run_git(*top, {"for-each-ref", "--format=%(refname:short) %(symref)", "refs/heads", "refs/remotes"})));
}

Status git_switch(const std::filesystem::path& root, const std::string& branch, bool create) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  // Git would read such a name as an option.
  if (branch.empty() || branch.front() == '-') return fail("Invalid branch name");
  TRY(run_git(*top, {"check-ref-format", "--branch", branch}));

  std::vector<std::string> args;
  if (create) {
    args = {"switch", "-c", branch};
  } else if (run_git(*top, {"show-ref", "--verify", "refs/heads/" + branch})) {
    args = {"switch", branch};
  } else if (run_git(*top, {"show-ref", "--verify", "refs/remotes/" + branch})) {
    // Tracking "origin/topic" creates a local "topic"; a plain switch would refuse a remote
    // branch.
    args = {"switch", "--track", branch};
  } else {
    args = {"switch", branch};
  }
  TRY(run_git(*top, args));
  return {};
}

}  // namespace qm::git
