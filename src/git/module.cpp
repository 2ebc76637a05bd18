/*
 * Builds the table that ties command names to the git operations. Each entry pairs a name and an
 * argument list with a body that reads those arguments, calls one operation and turns its answer
 * into JSON. Failures take one of two routes: plain entries hand them on as a failed Result
 * through TRY, while entries made by status_command carry them inside the status they answer.
 * Nothing is locked or checked at this level; that is left to the operations.
 */
#include "git/module.h"

#include "framework/json.h"
#include "git/git_actions.h"
#include "git/git_branches.h"
#include "git/git_commit.h"
#include "git/git_commit_details.h"
#include "git/git_diff.h"
#include "git/git_ignore.h"
#include "git/git_history.h"
#include "git/git_mutations.h"
#include "git/git_remotes.h"
#include "git/git_status.h"

namespace qm::git {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

// Each of these serves twice, in a command's argument list and as the key its body reads with, so
// name and type are written once. Every body below reads exactly the arguments its entry lists;
// keep the two in step when changing either.
const Arg<std::string> kRoot{"root"};
const Arg<std::vector<std::string>> kPaths{"paths"};
const Arg<bool> kAll{"all"};
const Arg<std::string> kPath{"path"};
const Arg<bool> kUntracked{"untracked"};
const Arg<std::string> kMessage{"message"};
const Arg<std::optional<std::string>> kMode{"mode"};
// The only argument given a reader of its own, because its value is a CommitOptions rather than a
// plain type.
const Arg<std::optional<CommitOptions>> kOptions{"options", &read_commit_options};
const Arg<std::string> kKind{"kind"};
const Arg<bool> kLocal{"local"};
const Arg<std::string> kBranch{"branch"};
const Arg<bool> kCreate{"create"};
const Arg<std::string> kAction{"action"};
const Arg<std::optional<std::string>> kRemote{"remote"};
const Arg<uint64_t> kMax{"max"};
const Arg<std::optional<uint64_t>> kSkip{"skip"};
const Arg<std::string> kHash{"hash"};
const Arg<std::optional<std::string>> kOptionalHash{"hash"};  // history actions: only cherry-pick and revert need one
const Arg<std::optional<std::string>> kOldPath{"oldPath"};

// For element types whose to_json returns a json, as the one for GitStatusResult does. Lists that
// json converts by itself, such as the one from git_remotes, go straight to its constructor. An
// empty list answers [], not null.
template <class T>
json json_list(const std::vector<T>& items) {
  json out = json::array();
  // json has no reserve of its own, so the array inside is reached by reference; this works only
  // because `out` was made an array just before.
  out.get_ref<json::array_t&>().reserve(items.size());
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The commands that answer a status report a body that did not complete inside it.
json status_after_abnormal_end(const std::string& failure) { return to_json(status_failure(failure)); }

// For operations that answer a GitStatusResult, in which a failure is already a field. The wrapped
// body therefore always returns a successful Result, and a caller has to look at "error" to learn
// that the operation failed. The last member gives an abnormal end that same shape, so the page
// has one form to read.
fw::CommandEntry status_command(std::string name, std::vector<fw::ArgSpec> args,
                                std::function<GitStatusResult(const Args&)> body) {
  return {std::move(name), K::Pooled, std::move(args),
          [body = std::move(body)](CommandContext&, const Args& a) -> Result<json> { return to_json(body(a)); },
          status_after_abnormal_end};
}

}  // namespace

// Which form an entry takes decides how its caller sees a failure: moving a command into or out of
// status_command changes the answer's shape, not just the code here.
fw::Module git_module() {
  return {
      .name = "git",
      .commands =
          {
              {"git_branch", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> { return json(TRY(git_branch(a[kRoot]))); }},
              {"git_branches", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> { return json(TRY(git_branches(a[kRoot]))); }},
              {"git_commit_action", K::Pooled, {kRoot, kAction, kOptionalHash},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // The hash is handed on even when absent; nothing here ties it to the action.
                 // Success has nothing to report, so the answer is null, and a failure has already
                 // left through TRY.
                 TRY(git_commit_action(a[kRoot], a[kAction], a[kOptionalHash]));
                 return json(nullptr);
               }},
              {"git_commit_details", K::Pooled, {kRoot, kHash},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return to_json(TRY(load_commit_details(a[kRoot], a[kHash])));
               }},
              {"git_commit_diff", K::Pooled, {kRoot, kHash, kPath, kOldPath},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json(TRY(commit_file_diff(a[kRoot], a[kHash], a[kPath], a[kOldPath])));
               }},
              {"git_diff", K::Pooled, {kRoot, kPath, kKind},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json(TRY(git_diff(a[kRoot], a[kPath], a[kKind])));
               }},
              {"git_file_details", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json_list(TRY(git_file_details(a[kRoot])));
               }},
              {"git_ignore", K::InTask, {kRoot, kPath, kLocal},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // The one command here that is InTask; the others are Pooled.
                 return json(TRY(git_ignore(a[kRoot], a[kPath], a[kLocal])));
               }},
              {"git_log", K::Pooled, {kRoot, kMax, kSkip},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // An absent skip is passed on as absent, not turned into 0. The answer goes
                 // through json_text_answer, unlike the other entries, which build theirs with
                 // json or to_json.
                 return fw::json_text_answer(TRY(git_log(a[kRoot], a[kMax], a[kSkip])));
               }},
              {"git_pending_operation", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // Two layers: TRY takes off the failure, and what remains may still be empty.
                 // Null thus means that nothing is pending, not that the question could not be
                 // answered.
                 auto pending = TRY(git_pending_operation(a[kRoot]));
                 return pending ? json(*pending) : json(nullptr);
               }},
              {"git_remote_status", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> { return to_json(TRY(git_remote_status(a[kRoot]))); }},
              {"git_remotes", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> { return json(TRY(git_remotes(a[kRoot]))); }},
              {"git_repo_root", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // No TRY, as this lookup has no failure to report: a folder without a repository
                 // answers null, whereas git_status answers "no-repo" in its error for the same
                 // folder.
                 auto top = git_repo_root(a[kRoot]);
                 return top ? json(*top) : json(nullptr);
               }},
              status_command("git_commit", {kRoot, kMessage, kMode, kOptions},
                             [](const Args& a) { return git_commit(a[kRoot], a[kMessage], a[kMode], a[kOptions]); }),
              status_command("git_discard", {kRoot, kPath, kUntracked},
                             [](const Args& a) { return git_discard(a[kRoot], a[kPath], a[kUntracked]); }),
              status_command("git_init", {kRoot}, [](const Args& a) { return git_init(a[kRoot]); }),
              status_command("git_stage", {kRoot, kPaths, kAll},
                             [](const Args& a) { return git_stage(a[kRoot], a[kPaths], a[kAll]); }),
              status_command("git_status", {kRoot}, [](const Args& a) { return git_status(a[kRoot]); }),
              status_command("git_unstage", {kRoot, kPaths, kAll},
                             [](const Args& a) { return git_unstage(a[kRoot], a[kPaths], a[kAll]); }),
              {"git_switch", K::Pooled, {kRoot, kBranch, kCreate},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // Answers null rather than a status, although a switch can change the work tree;
                 // a caller that shows the status has to ask for it afterwards.
                 TRY(git_switch(a[kRoot], a[kBranch], a[kCreate]));
                 return json(nullptr);
               }},
              {"git_sync", K::Pooled, {kRoot, kAction, kRemote},
               [](CommandContext&, const Args& a) -> Result<json> {
                 // The action is passed on as text and the remote may be absent; judging either is
                 // left to git_sync.
                 TRY(git_sync(a[kRoot], a[kAction], a[kRemote]));
                 return json(nullptr);
               }},
          },
  };
}

}  // namespace qm::git
