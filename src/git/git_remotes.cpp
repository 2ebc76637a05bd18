/*
 * Reports the configured remotes and how the current branch stands against its upstream, and runs
 * fetches, pulls and pushes. The queries find the repository's top folder, run git there and pass
 * its text to small parsers that run nothing themselves. git_sync takes the operation lock, checks
 * a given remote's name, then maps the action to a git command line; the two upstream pushes first
 * go through the checks in push_upstream. A failed git run ends the call with its message, except
 * where the failure is itself an answer, such as a detached HEAD in git_remote_status.
 */
#include "git/git_remotes.h"

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {
namespace {

bool lists(std::string_view remote_listing, std::string_view name) {
  for (std::string_view line : split_git_lines(remote_listing))
    if (line == name) return true;
  return false;
}

// "push-upstream" and "force-push": the current branch's commit, as it is now,
// to the branch it tracks, after the upstream is checked.
Status push_upstream(const std::filesystem::path& top, bool force, const std::optional<std::string>& remote) {
  // A detached HEAD ends here; "--quiet" leaves stderr empty, so the message is run_git's "git
  // error".
  const std::string branch_ref = trimmed(TRY(run_git(top, {"symbolic-ref", "--quiet", "HEAD"})));
  auto record = parse_upstream_record(TRY(run_git(
      top, {"for-each-ref", "--format=%(upstream:remotename)%00%(upstream:remoteref)%00%(upstream)%00%(objectname)",
            branch_ref})));
  // A branch without a commit has no ref yet: for-each-ref succeeds but prints nothing, which is
  // not four pieces.
  if (!record) return fail("Cannot resolve upstream mapping");
  const auto& [name, remote_ref, tracking_ref, commit] = *record;
  const char* invalid = "No valid remote branch upstream";
  if (!name.empty() && name.front() == '-') return fail(invalid);
  if (!lists(TRY(run_git(top, {"remote"})), name)) return fail(invalid);
  // A bare "refs/heads/" gets past this line, but check-ref-format refuses it for its final slash.
  // It refuses ":" as well, so the refspec below holds just one.
  if (remote_ref.size() < 11 || !remote_ref.starts_with("refs/heads/")) return fail(invalid);
  if (!run_git(top, {"check-ref-format", remote_ref})) return fail(invalid);
  if (tracking_ref.empty() || commit.empty()) return fail(invalid);
  // The caller's remote is only compared with the upstream's; it never redirects the push.
  if (remote && *remote != name) return fail("Push must target the current upstream remote");

  // The commit's id, not the branch's name: a commit another program adds during these checks is
  // not pushed unseen.
  const std::string refspec = commit + ":" + remote_ref;
  if (!force) return run_git_status(top, {"push", name, refspec});
  // The lease expects exactly what the last fetch saw: a remote that moved since rejects the push.
  const std::string expected = trimmed(TRY(run_git(top, {"rev-parse", "--verify", tracking_ref + "^{commit}"})));
  // With the id written out, git compares the remote's branch with it and does not consult the
  // tracking ref again.
  return run_git_status(top, {"push", "--force-with-lease=" + remote_ref + ":" + expected, name, refspec});
}

}  // namespace

fw::json to_json(const RemoteStatus& status) {
  return {{"ahead", status.ahead},
          {"behind", status.behind},
          {"remote", status.remote ? fw::json(*status.remote) : fw::json(nullptr)},
          {"upstream", status.upstream}};
}

// `*next` moves past the token even when parse_u32 refuses it.
Result<uint32_t> parse_upstream_count(const std::vector<std::string_view>& tokens, size_t* next) {
  if (*next >= tokens.size()) return fail("Missing upstream count");
  return parse_u32(tokens[(*next)++]);
}

Result<std::pair<uint32_t, uint32_t>> parse_left_right_counts(std::string_view output) {
  const auto tokens = split_unicode_white_space(output);
  size_t next = 0;
  // Both reads share `next`, so their order decides which count is which: "2\t5" gives ahead 2,
  // behind 5. Tokens after the second are ignored.
  const uint32_t ahead = TRY(parse_upstream_count(tokens, &next));
  const uint32_t behind = TRY(parse_upstream_count(tokens, &next));
  return std::pair{ahead, behind};
}

std::optional<std::string> choose_publish_remote(std::string_view remote_listing) {
  const auto lines = split_git_lines(remote_listing);
  for (std::string_view line : lines)
    if (line == "origin") return "origin";
  if (lines.empty()) return std::nullopt;
  return std::string(lines.front());
}

Result<std::vector<std::string>> git_remotes(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  const std::string out = TRY(run_git(*top, {"remote"}));
  std::vector<std::string> names;
  for (std::string_view line : split_git_lines(out)) names.emplace_back(line);
  return names;
}

Result<RemoteStatus> git_remote_status(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  // Fails when HEAD is detached: not on a branch.
  auto head = run_git(*top, {"symbolic-ref", "--quiet", "HEAD"});
  const std::string branch_ref = head ? trimmed(*head) : std::string();
  // Detached: zero counts, no remote and no upstream, answered as a success.
  if (branch_ref.empty()) return RemoteStatus{};

  const std::string upstream_remote =
      trimmed(TRY(run_git(*top, {"for-each-ref", "--format=%(upstream:remotename)", branch_ref})));
  if (!upstream_remote.empty()) {
    // The three dots count the commits only one side has. If the tracking ref is gone, rev-list
    // fails and so does this call; it does not fall back to a publish remote.
    auto [ahead, behind] =
        TRY(parse_left_right_counts(TRY(run_git(*top, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"}))));
    return RemoteStatus{ahead, behind, upstream_remote, true};
  }

  // Without an upstream, `ahead` is the number of all commits reachable from HEAD, whatever the
  // remote may already hold.
  RemoteStatus status;
  status.remote = choose_publish_remote(TRY(run_git(*top, {"remote"})));
  // Fails on a branch without a commit yet: nothing to push.
  if (auto count = run_git(*top, {"rev-list", "--count", "HEAD"})) status.ahead = TRY(parse_u32(trimmed(*count)));
  return status;
}

std::optional<UpstreamRecord> parse_upstream_record(std::string_view output) {
  // Trailing white space only: the first pieces may be empty.
  auto pieces = split_on(trim_end(output), std::string_view("\0", 1));
  // A branch without an upstream still gives four pieces, the first three empty, so callers must
  // check the fields.
  if (pieces.size() != 4) return std::nullopt;
  return UpstreamRecord{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3])};
}

// The lock is not recursive: a caller already holding it for this repository would block itself
// here.
Status git_sync(const std::filesystem::path& root, const std::string& action, const std::optional<std::string>& remote) {
  GitOperationLock lock(root);
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  if (remote) {
    // Git would read such a name as an option.
    if (!remote->empty() && remote->front() == '-') return fail("Choose a configured remote");
    if (!lists(TRY(run_git(*top, {"remote"})), *remote)) return fail("Choose a configured remote");
  }

  if (action == "fetch") {
    return run_git_status(*top, remote ? std::vector<std::string>{"fetch", "--prune", *remote}
                            : std::vector<std::string>{"fetch", "--all", "--prune"});
  }
  if (action == "pull" || action == "pull-rebase") {
    if (remote) return fail("Pull uses the current upstream");
    // "--ff-only" fails on diverged branches instead of merging; "--no-autostash" overrides a
    // configured autostash, so a rebase refuses uncommitted changes.
    return run_git_status(*top, action == "pull" ? std::vector<std::string>{"pull", "--ff-only"}
                                      : std::vector<std::string>{"pull", "--rebase", "--no-autostash"});
  }
  if (action == "push") {
    return run_git_status(*top, remote ? std::vector<std::string>{"push", *remote, "HEAD"} : std::vector<std::string>{"push"});
  }
  // The default is "origin" itself, not choose_publish_remote's pick: where "backup" is the only
  // remote, the caller has to pass it.
  if (action == "publish") return run_git_status(*top, {"push", "--set-upstream", remote.value_or("origin"), "HEAD"});
  if (action == "push-upstream") return push_upstream(*top, false, remote);
  if (action == "force-push") return push_upstream(*top, true, remote);
  return fail("Unknown sync action");
}

}  // namespace qm::git
