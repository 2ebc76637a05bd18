#include "git/module.h"

#include "framework/json.h"
#include "git/git_commit.h"
#include "git/git_diff.h"
#include "git/git_ignore.h"
#include "git/git_mutations.h"
#include "git/git_status.h"

namespace qm::git {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

const Arg<std::string> kRoot{"root"};
const Arg<std::vector<std::string>> kPaths{"paths"};
const Arg<bool> kAll{"all"};
const Arg<std::string> kPath{"path"};
const Arg<bool> kUntracked{"untracked"};
const Arg<std::string> kMessage{"message"};
const Arg<std::optional<std::string>> kMode{"mode"};
const Arg<std::optional<CommitOptions>> kOptions{"options", &read_commit_options};
const Arg<std::string> kKind{"kind"};
const Arg<bool> kLocal{"local"};

// The commands that answer a status report a body that did not complete inside it.
json status_after_abnormal_end(const std::string& failure) { return to_json(status_failure(failure)); }

fw::CommandEntry status_command(std::string name, std::vector<fw::ArgSpec> args,
                                std::function<GitStatusResult(const Args&)> body) {
  return {std::move(name), K::Pooled, std::move(args),
          [body = std::move(body)](CommandContext&, const Args& a) -> Result<json> { return to_json(body(a)); },
          status_after_abnormal_end};
}

}  // namespace

fw::Module git_module() {
  return {
      .name = "git",
      .commands =
          {
              {"git_diff", K::Pooled, {kRoot, kPath, kKind},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json(TRY(git_diff(a[kRoot], a[kPath], a[kKind])));
               }},
              {"git_ignore", K::InTask, {kRoot, kPath, kLocal},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json(TRY(git_ignore(a[kRoot], a[kPath], a[kLocal])));
               }},
              {"git_repo_root", K::Pooled, {kRoot},
               [](CommandContext&, const Args& a) -> Result<json> {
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
          },
  };
}

}  // namespace qm::git
