#include "git/git_mutations.h"

#include "core/unicode_text.h"
#include "git/git_runner.h"
#include "git/repo_paths.h"

namespace qm::git {
namespace {

GitStatusResult run_then_status(const std::filesystem::path& root, const std::filesystem::path& top,
                                const std::vector<std::string>& args) {
  auto run = run_git(top, args);
  if (!run) return status_failure(std::move(run.error().message));
  return read_status(root).result;
}

std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// True only when git answered that HEAD exists and holds nothing at `path`,
// or that the current branch has no commit yet.
bool absent_from_head(const std::filesystem::path& top, const std::string& path) {
  auto tree = spawn_git(top, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
  if (!tree) return false;
  if (tree->exit_code == 0) {
    std::string id(trim_unicode_white_space(to_lossy_utf8(tree->out)));
    if (id.empty()) return false;
    auto listed = spawn_git(top, {"ls-tree", "--name-only", "-z", id, "--", path});
    return listed && listed->exit_code == 0 && listed->out.empty();
  }
  // No HEAD commit: only an unborn branch counts, not a HEAD that cannot be read.
  auto branch = run_git(top, {"symbolic-ref", "--quiet", "HEAD"});
  if (!branch) return false;
  std::string ref(trim_unicode_white_space(*branch));
  if (!ref.starts_with("refs/heads/")) return false;
  auto existing = spawn_git(top, {"for-each-ref", "--format=%(refname)", ref});
  return existing && existing->exit_code == 0 && existing->out.empty();
}

}  // namespace

GitStatusResult git_stage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  return run_then_status(root, *top, all ? std::vector<std::string>{"add", "-A"} : with_paths({"add"}, paths));
}

GitStatusResult git_unstage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  return run_then_status(root, *top,
                         all ? std::vector<std::string>{"reset", "-q"} : with_paths({"reset", "-q"}, paths));
}

GitStatusResult git_discard(const std::filesystem::path& root, const std::string& path, bool untracked) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  // "src/./a.txt" and "src//a.txt" name src/a.txt for git's pathspec but not
  // for a lookup in HEAD; only one spelling reaches git.
  auto normal = normal_relative_path(path);
  if (!normal) return status_failure("Path is outside the repository");
  if (normal->empty()) return status_failure("Choose a file or folder to discard.");
  if (untracked) return run_then_status(root, *top, {"clean", "-fdq", "--", *normal});
  auto restored = run_git(*top, {"restore", "--source=HEAD", "--staged", "--worktree", "--", *normal});
  if (restored) return read_status(root).result;
  // Only a path that git says HEAD does not hold (a new file) is removed; a
  // failed lookup removes nothing.
  if (absent_from_head(*top, *normal) && run_git(*top, {"rm", "-rfq", "--", *normal})) return read_status(root).result;
  return status_failure(std::move(restored.error().message));
}

GitStatusResult git_init(const std::filesystem::path& root) {
  GitOperationLock lock(root);
  return run_then_status(root, root, {"init", "-q"});
}

}  // namespace qm::git
