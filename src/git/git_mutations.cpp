#include "git/git_mutations.h"

#include "git/git_runner.h"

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

}  // namespace

GitStatusResult git_stage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all) {
  GitOperationLock lock;
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  return run_then_status(root, *top, all ? std::vector<std::string>{"add", "-A"} : with_paths({"add"}, paths));
}

GitStatusResult git_unstage(const std::filesystem::path& root, const std::vector<std::string>& paths, bool all) {
  GitOperationLock lock;
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  return run_then_status(root, *top,
                         all ? std::vector<std::string>{"reset", "-q"} : with_paths({"reset", "-q"}, paths));
}

GitStatusResult git_discard(const std::filesystem::path& root, const std::string& path, bool untracked) {
  GitOperationLock lock;
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  if (untracked) return run_then_status(root, *top, {"clean", "-fdq", "--", path});
  // Only a path HEAD does not hold may be removed: a changed tracked file whose
  // restore fails must never be deleted instead.
  auto in_head = spawn_git(*top, {"cat-file", "-e", "HEAD:" + path});
  if (!in_head) return status_failure(std::move(in_head.error().message));
  if (in_head->exit_code == 0)
    return run_then_status(root, *top, {"restore", "--source=HEAD", "--staged", "--worktree", "--", path});
  return run_then_status(root, *top, {"rm", "-rfq", "--", path});
}

GitStatusResult git_init(const std::filesystem::path& root) {
  GitOperationLock lock;
  return run_then_status(root, root, {"init", "-q"});
}

}  // namespace qm::git
