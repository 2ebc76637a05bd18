#pragma once
// The working-tree status as the page lists it, and the status read every
// changing operation answers with.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::git {

struct GitStatusEntry {
  std::string path;  // relative to the repository's top folder, unquoted
  std::string code;  // git's two status letters, index side first
  bool operator==(const GitStatusEntry&) const = default;
};

// `error`: none when the status was read, "no-repo" without a repository, else the sentence.
struct GitStatusResult {
  std::vector<GitStatusEntry> files;
  std::optional<std::string> error;
};

GitStatusResult status_failure(std::string error);
fw::json to_json(const GitStatusResult& result);

inline constexpr size_t kMaxStatusEntries = 500;

// Parses "status --porcelain=v1 -z" output, at most `limit` entries. A record
// whose letters hold R or C carries a second path, consumed with it; the entry
// keeps the first (the new name).
std::vector<GitStatusEntry> parse_porcelain_status(std::string_view raw, size_t limit = kMaxStatusEntries);

// Runs the status in the repository's top folder and parses it; a failing run
// answers its first stderr line, "fatal: " kept.
Result<std::vector<GitStatusEntry>> parse_status(const std::filesystem::path& top);

struct StatusRead {
  GitStatusResult result;
  std::optional<std::filesystem::path> top;  // when the status was read
};
// Finds the repository from `folder` and reads its status. Takes no lock.
StatusRead read_status(const std::filesystem::path& folder);
GitStatusResult reread_status(const std::filesystem::path& folder);

// The command bodies: git_status holds GitOperationLock while it reads;
// git_repo_root runs no git and takes no lock.
GitStatusResult git_status(const std::filesystem::path& root);
std::optional<std::string> git_repo_root(const std::filesystem::path& root);

}  // namespace qm::git
