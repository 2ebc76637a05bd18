/*
 * Reads the page's commit options and records a commit under GitOperationLock, which git_commit
 * holds from before its first git run until the status is reread. The refusals (a blank message,
 * nothing to amend, an unknown mode) come before anything is staged. From staging on, a git
 * failure becomes the error of a reread status, so the caller sees what the run left behind.
 */
#include "git/git_commit.h"

#include "core/unicode_text.h"
#include "framework/args.h"
#include "framework/json.h"
#include "git/git_runner.h"

namespace qm::git {

Result<CommitOptions> read_commit_options(const fw::json& v) {
  static constexpr const char* kFields[] = {"amend", "signoff", "skipHooks"};
  bool values[3] = {false, false, false};
  if (v.is_array()) {
    if (v.size() != 3)
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct CommitOptions with 3 elements");
    for (size_t i = 0; i < 3; ++i) values[i] = TRY(fw::read_bool(v[i]));
  } else if (v.is_object()) {
    bool seen[3] = {false, false, false};
    for (const auto& [key, value] : v.items()) {
      size_t i = 0;
      while (i < 3 && key != kFields[i]) ++i;
      if (i == 3) return fail("unknown field `" + key + "`, expected one of `amend`, `signoff`, `skipHooks`");
      if (seen[i]) return fail("duplicate field `" + key + "`");
      seen[i] = true;
      values[i] = TRY(fw::read_bool(value));
    }
    // Unknown keys were refused above, so only absence is left to check: {"signoff": true} is told
    // that `amend` is missing.
    for (size_t i = 0; i < 3; ++i)
      if (!seen[i]) return fail(std::string("missing field `") + kFields[i] + "`");
  } else {
    return fail(fw::unexpected_value(v, "struct CommitOptions"));
  }
  return CommitOptions{values[0], values[1], values[2]};
}

GitStatusResult git_commit(const std::filesystem::path& root, const std::string& message,
                           const std::optional<std::string>& mode, const std::optional<CommitOptions>& options) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return status_failure("no-repo");
  if (trim_unicode_white_space(message).empty()) return status_failure("Empty commit message");

  // Checked before staging, so that an amend without a commit leaves the index as it was even in
  // mode "all".
  if (options && options->amend) {
    auto head = spawn_git(*top, {"rev-parse", "--verify", "HEAD"});
    // A refusal or a run that could not complete says so; only git's own "no" means no commit.
    if (!head) return status_failure(std::move(head.error().message));
    if (head->exit_code != 0) return status_failure("No commit to amend");
  }

  const std::string chosen = mode.value_or("staged");
  bool tracked = false;
  if (chosen == "tracked") {
    tracked = true;
  } else if (chosen == "all") {
    if (auto added = run_git(*top, {"add", "-A"}); !added) {
      auto status = reread_status(root);
      status.error = std::move(added.error().message);
      return status;
    }
  } else if (chosen != "staged") {
    return status_failure("Unknown commit mode");
  }

  // The message is an argument of its own after -m, so one that begins with "-" is not read as an
  // option.
  std::vector<std::string> args = {"commit", "-q", "-m", message};
  if (tracked) args.push_back("-a");
  if (options) {
    if (options->amend) args.push_back("--amend");
    if (options->signoff) args.push_back("--signoff");
    if (options->skip_hooks) args.push_back("--no-verify");
  }
  auto committed = run_git(*top, args);
  // Reread on success and failure alike: a hook can change files even when it stops the commit.
  auto status = reread_status(root);
  if (!committed) status.error = std::move(committed.error().message);
  return status;
}

}  // namespace qm::git
