#pragma once
// The commit log over all refs and the newest commit of each recently changed
// file. Read-only: each run takes only the runner lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::git {

// One commit of the log: views into git's output line.
struct LogLine {
  std::string_view hash, author, time, subject, email;
  std::vector<std::string_view> parents, refs;
  int64_t at = 0;  // committer time; 0 when unreadable
};
// Appends the commit as the page reads it: {"hash", "author", "email", "time",
// "subject", "parents", "refs", "at"}, the bytes dump_json writes for that value.
void append_json(std::string& out, const LogLine& line);

struct FileHistoryEntry {
  std::string path, hash, author, email;
  uint64_t at = 0;  // author time; 0 when unreadable
  std::string subject;
  bool operator==(const FileHistoryEntry&) const = default;
};
fw::json to_json(const FileHistoryEntry& entry);

inline constexpr uint64_t kDefaultLogLimit = 100;
inline constexpr uint64_t kMaxLogLimit = 300;
inline constexpr int kFileHistoryCommits = 300;

// A decoration field split on ", ", each piece trimmed, empty ones dropped.
std::vector<std::string_view> split_ref_names(std::string_view refs);
// Eight unit-separated fields: hash, author, relative time, subject, parents,
// refs, commit time, e-mail; missing ones are empty. Never fails.
LogLine parse_log_line(std::string_view line);
std::vector<LogLine> parse_log_output(std::string_view output);
// The JSON array of every commit of the output, written straight from it.
std::string log_json(std::string_view output);

// "--name-only" log output with five-field commit headers: each path once,
// with the first (newest) commit that named it.
std::vector<FileHistoryEntry> parse_file_history(std::string_view output);

// One page of the log, newest first in topological order: `max` 0 means 100,
// more than 300 means 300, as JSON text (log_json). Fails with "no-repo" or git's sentence.
Result<std::string> git_log(const std::filesystem::path& root, uint64_t max, std::optional<uint64_t> skip);

// A failing log answers git's first standard-error line as it stands.
Result<std::vector<FileHistoryEntry>> git_file_details(const std::filesystem::path& root);

}  // namespace qm::git
