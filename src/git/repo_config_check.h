#pragma once
// Whether git may run in a folder: a repository's own configuration (local and
// worktree scope, includes followed) must name no command that git would run,
// include only regular files (a FIFO would hold the read), and leave the work
// tree where the repository is. Global, system and command-line settings are
// the user's and trusted.
//
// A setting of the repository's passes only when our table knows it as a plain
// value that names no program, no path outside and no transport rule; every
// other key is refused, naming it.
//
// Verdicts are cached per folder while every file they rest on is the same
// file, unchanged (the ".git" entry, "config", "config.worktree", HEAD for
// "onbranch:" includes, and each included file), for under 5 seconds from the
// end of the read; a refusal that took the whole time limit is kept while those
// files stay the same. A verdict that rests on an include we cannot name is not
// kept, nor is one for a ".git" file (linked worktree, submodule). No lock is
// held while git reads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::git {

// The refusal for one setting (key as git printed it), or none.
std::optional<std::string> refused_setting(std::string_view key, std::string_view value);

// The verdict for the output of "config --list --show-scope --includes -z".
std::optional<std::string> scan_repo_config(std::string_view output);

// When a verdict was reached, for repo_config_verdict_holds.
struct RepoConfigToken {
  std::chrono::steady_clock::time_point checked;
  std::function<bool()> unchanged;  // whether every file the verdict rests on is as it was
};

// The verdict for a folder. Called by the runner before it takes git_runner_lock.
std::optional<std::string> check_repo_config(const std::filesystem::path& folder, RepoConfigToken* token = nullptr);

// Whether the verdict behind `token` may still be used: the files unchanged and
// under 5 seconds old. Reads file metadata only.
bool repo_config_verdict_holds(const std::filesystem::path& folder, const RepoConfigToken& token);

// Tests: the monotonic clock the cache reads (nullptr: the real one); forgets every verdict.
void set_repo_config_clock(std::function<std::chrono::steady_clock::time_point()> clock);
void clear_repo_config_cache();

}  // namespace qm::git
