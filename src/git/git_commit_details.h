#pragma once
// One commit as the commit inspector shows it, and the patch of one of its
// files. Both compare the commit with its first parent (a root commit with the
// empty tree). Read-only: each run takes only the runner lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::git {

// Where commit pages are linked, and the only host whose remotes get a link.
inline constexpr std::string_view kGitHubHost = "github.com";

// The largest patch the page is given.
inline constexpr size_t kCommitDiffLimit = 2'000'000;

struct CommitFileChange {
  std::string path;
  std::optional<std::string> old_path;  // renames and copies
  std::string status;                   // "M", "A", "R100", "C75", ...
  std::optional<uint64_t> added, removed;  // none for a binary file
  bool operator==(const CommitFileChange&) const = default;
};

struct CommitDetails {
  std::string hash, author, email, date;
  std::vector<std::string> refs;
  std::string message;
  std::vector<CommitFileChange> files;
  std::vector<std::string> parents;
  std::optional<std::string> github_url;
};
fw::json to_json(const CommitFileChange& change);
fw::json to_json(const CommitDetails& details);

using LineCounts = std::unordered_map<std::string, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>>;
// "--numstat -z" output: counts by (new) path; "-" (binary) gives none.
LineCounts parse_numstat(std::string_view output);
// "--name-status -z" output joined with the counts (a path without counts gets 0 and 0).
std::vector<CommitFileChange> parse_name_status(std::string_view output, const LineCounts& counts);

// The commit's page for a remote address of the web host's five forms
// (https, http, scp-like "git@host:", ssh, ssh with port 22) naming exactly
// owner/name; none for anything else or a hash that is not 40 or 64 hex digits.
std::optional<std::string> github_commit_url(std::string_view remote_url, std::string_view hash,
                                             std::string_view host = kGitHubHost);

// An id of 4 to 64 hex digits, resolved to the full id; "Invalid commit hash"
// without running git otherwise.
Result<std::string> resolve_commit(const std::filesystem::path& top, const std::string& id);

Result<CommitDetails> load_commit_details(const std::filesystem::path& root, const std::string& id);

// The patch of one file of the commit (`old_path` names a rename's source);
// "File is not part of this commit" for any other file, the display-limit
// sentence for a patch over 2,000,000 bytes, which is never read further.
Result<std::string> commit_file_diff(const std::filesystem::path& root, const std::string& id, const std::string& path,
                                     const std::optional<std::string>& old_path);

}  // namespace qm::git
