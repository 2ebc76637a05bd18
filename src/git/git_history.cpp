#include "git/git_history.h"

#include <algorithm>
#include <unordered_set>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {
namespace {

constexpr std::string_view kUnitSeparator = "\x1f";

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : split_unicode_white_space(text)) out.emplace_back(w);
  return out;
}

// The first line of standard error as it stands; an empty line stays empty.
std::string first_stderr_line(std::string_view err) {
  if (err.empty()) return "git error";
  const std::string text = to_lossy_utf8(err);
  auto lines = split_git_lines(text);
  return lines.empty() ? std::string() : std::string(lines.front());
}

}  // namespace

// Filled field by field: a log page holds hundreds, and an initializer list copies each value twice.
fw::json to_json(const LogEntry& e) {
  auto texts = [](const std::vector<std::string>& list) {
    fw::json out = fw::json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
  };
  fw::json o = fw::json::object();
  o["hash"] = e.hash;
  o["author"] = e.author;
  o["email"] = e.email;
  o["time"] = e.time;
  o["subject"] = e.subject;
  o["parents"] = texts(e.parents);
  o["refs"] = texts(e.refs);
  o["at"] = e.at;
  return o;
}

fw::json to_json(const FileHistoryEntry& e) {
  return {{"path", e.path},   {"hash", e.hash}, {"author", e.author},
          {"email", e.email}, {"at", e.at},     {"subject", e.subject}};
}

std::vector<std::string> split_ref_names(std::string_view refs) {
  std::vector<std::string> names;
  for (auto piece : split_on(refs, ", ")) {
    auto name = trim_unicode_white_space(piece);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

LogEntry parse_log_line(std::string_view line) {
  auto fields = split_on(line, kUnitSeparator);
  fields.resize(std::max<size_t>(fields.size(), 8));
  LogEntry e;
  e.hash = fields[0];
  e.author = fields[1];
  e.time = fields[2];
  e.subject = fields[3];
  e.parents = words(fields[4]);
  e.refs = split_ref_names(fields[5]);
  e.at = parse_i64(trim_unicode_white_space(fields[6])).value_or(0);
  e.email = fields[7];
  return e;
}

std::vector<LogEntry> parse_log_output(std::string_view output) {
  std::vector<LogEntry> entries;
  for (auto line : split_git_lines(output))
    if (!line.empty()) entries.push_back(parse_log_line(line));
  return entries;
}

std::vector<FileHistoryEntry> parse_file_history(std::string_view output) {
  std::vector<FileHistoryEntry> entries;
  std::unordered_set<std::string> seen;
  std::optional<FileHistoryEntry> commit;
  for (auto line : split_git_lines(output)) {
    auto fields = split_on(line, kUnitSeparator);
    if (fields.size() >= 5) {
      commit = FileHistoryEntry{.path = {},
                                .hash = std::string(fields[0]),
                                .author = std::string(fields[1]),
                                .email = std::string(fields[2]),
                                .at = parse_u64(fields[3]).value_or(0),
                                .subject = std::string(fields[4])};
      continue;
    }
    if (!commit) continue;
    std::string path(trim_unicode_white_space(line));
    if (path.empty() || !seen.insert(path).second) continue;
    entries.push_back(*commit);
    entries.back().path = std::move(path);
  }
  return entries;
}

Result<std::vector<LogEntry>> git_log(const std::filesystem::path& root, uint64_t max, std::optional<uint64_t> skip) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  const uint64_t limit = max == 0 ? kDefaultLogLimit : std::min(max, kMaxLogLimit);

  // "--all" lists HEAD with every ref, so one run serves a detached or unborn
  // HEAD too; a repository without commits answers nothing.
  std::vector<std::string> args = {"log",
                                   "--all",
                                   "--topo-order",
                                   "--decorate=short",
                                   "-n" + std::to_string(limit),
                                   "--skip=" + std::to_string(skip.value_or(0)),
                                   "--pretty=format:%h%x1f%an%x1f%ar%x1f%s%x1f%p%x1f%D%x1f%ct%x1f%ae"};
  return parse_log_output(TRY(run_git(*top, args)));
}

Result<std::vector<FileHistoryEntry>> git_file_details(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  // Paths come unquoted (the runner sets core.quotePath=false), as the status lists them.
  auto raw = TRY(spawn_git(*top, {"log", "-n" + std::to_string(kFileHistoryCommits), "--name-only",
                                  "--pretty=format:%h%x1f%an%x1f%ae%x1f%at%x1f%s"}));
  if (raw.exit_code != 0) return fail(first_stderr_line(raw.err));
  return parse_file_history(to_lossy_utf8(raw.out));
}

}  // namespace qm::git
