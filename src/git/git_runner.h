#pragma once
// The one way git is run. Every run gets the same fixed prefix and environment,
// is checked against the repository's own configuration first, runs in a
// session of its own with stdin /dev/null, and only one git process of ours
// exists at a time in each repository (its runner lock). Bodies that change a
// repository or read its working state hold that repository's
// GitOperationLock for their whole run. Locks are per repository (its top
// folder, links resolved): a run that git holds up in one repository holds up
// no other. The configuration check runs before the runner lock is taken.
//
// Lock order: GitOperationLock, then the runner lock, then the configuration
// cache's lock (held only for lookups, never across a read). None is
// re-entrant; each is a plain mutex, so a holder that ends abnormally leaves
// it usable.
//
// Every failure is one English sentence that reaches the page unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace qm::git {

// How long a run may take and how much it may write. Tests shrink them.
struct GitLimits {
  // Runs under GitOperationLock that reach a remote or run hooks (fetch, pull, push, commit, switch, ...).
  std::chrono::milliseconds operation_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds timeout = std::chrono::minutes(2);  // every other run, and the configuration read
  // How long a fetch, pull or push may wait on a remote that sends nothing:
  // an HTTP transfer below a byte a second ends (git's low-speed limit, unless
  // the user set a limit of their own); ssh gives up on a server that does not
  // answer its connection or its keep-alives (unless the user set an ssh command
  // of their own); and a run whose programs are all git's own (git://, a local
  // remote) ends when none of them reads, writes or computes for this long.
  std::chrono::seconds stall_time = std::chrono::seconds(60);
  size_t stdout_cap = size_t{64} << 20;
  size_t stderr_cap = size_t{64} << 10;  // the first bytes are kept, the rest dropped
};
GitLimits git_limits();
void set_git_limits(const GitLimits& limits);

// "Git did not finish within 10 minutes and was stopped."
std::string timeout_sentence(std::chrono::milliseconds limit);
// "Git made no progress for 1 minute (nothing came from the remote) and was stopped."
std::string stall_sentence(std::chrono::milliseconds limit);
// "Git's output is larger than 64 MiB; use Git in a terminal for this."
std::string oversize_sentence(size_t cap);

// The raw answer of one run; the exit code of a child ended by a signal is 128 + signal.
struct RawGitResult {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

struct GitRunOptions {
  // A lower stdout cap than the limit's (never a higher one).
  std::optional<size_t> stdout_cap = std::nullopt;
  // Past the cap: fail with the size sentence, or answer the first bytes as if the run succeeded.
  enum class OverCap { Fail, KeepHead } over_cap = OverCap::Fail;
};

// The environment of every git run and of the configuration read: ours, minus
// the variables that aim git at another repository and LANGUAGE, plus
// GIT_OPTIONAL_LOCKS=0, GIT_LITERAL_PATHSPECS=1, GIT_TERMINAL_PROMPT=0, LC_ALL=C.UTF-8,
// GIT_PROTOCOL_FROM_USER=0 and GIT_ALLOW_PROTOCOL (file, git, http, https and
// ssh, narrowed by the user's own list).
// Built once and kept while the program's own environment stays the same.
Environment git_environment();

// The git executable on the PATH of `env`: found once and kept while PATH is
// the same and that file is still an executable regular file ("git" when
// there is none, for the spawn to report).
std::string git_program(const Environment& env);

// The subcommand: the first argument after the leading "-c <value>" pairs.
std::optional<std::string_view> git_subcommand(const std::vector<std::string>& args);

// Adds "--ignore-submodules=all" after a "status" or "diff" subcommand unless
// an argument already begins with "--ignore-submodules"; adds
// "--no-recurse-submodules" after a "fetch", "pull" or "push" subcommand.
std::vector<std::string> prepare_git_args(std::vector<std::string> args);

// Every argument after "git" for a run in `folder`: "-C", the folder, the
// fixed "-c" options (recursion into submodules off; hooks switched off except
// for commit, switch, pull, push, cherry-pick and revert; signing off except
// for commit, cherry-pick, revert and pull), then the prepared arguments.
std::vector<std::string> git_command_line(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Runs git once under the repository's runner lock after the configuration check (a verdict
// that went stale while waiting for the lock is taken again). Fails with
// the check's refusal, "Git arguments cannot contain NUL bytes.", "git spawn
// failed: <reason>", or the time or size sentence; the exit code is the caller's to judge.
Result<RawGitResult> spawn_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               const GitRunOptions& options = {});

// run_git for a run whose output nobody reads.
Status run_git_status(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The first line of git's standard error (lossy UTF-8, without its CR), or "git error" when empty.
std::string first_error_line(std::string_view err);

// The sentence of a failed run: first_error_line without its leading "fatal: " prefixes.
std::string run_error_sentence(std::string_view err);

// spawn_git, judged: exit 0 answers stdout as lossy UTF-8, untrimmed; any other
// code the first line of stderr without its leading "fatal: " prefixes.
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const GitRunOptions& options = {});

// The nearest of the folder and its 7 ancestors that holds a ".git" entry
// (folder or file), formed by dropping trailing components.
std::optional<std::filesystem::path> find_repo_root(const std::filesystem::path& folder);

// Held for the whole body of an operation that changes the repository of
// `folder` or reads its working state. Its runs that reach a remote or run
// hooks get the longer time limit.
class GitOperationLock {
 public:
  explicit GitOperationLock(const std::filesystem::path& folder);
  ~GitOperationLock();
  GitOperationLock(const GitOperationLock&) = delete;
  GitOperationLock& operator=(const GitOperationLock&) = delete;

 private:
  std::mutex* mutex_;
};
bool holds_git_operation_lock();

}  // namespace qm::git
