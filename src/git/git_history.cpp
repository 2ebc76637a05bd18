/*
 * Runs git log in two shapes and parses the unit-separated fields. For the log page,
 * for_each_log_line reads each line into one reused LogLine and log_json writes it straight out as
 * JSON; for file history, parse_file_history carries the latest commit header forward to the path
 * lines under it. The field indexes in the parsers follow the order of the placeholders in the two
 * format strings, so each pair must change together. LogLine holds views, so git's output must
 * outlive it.
 */
#include "git/git_history.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "git/git_runner.h"
#include "git/git_text.h"

namespace qm::git {
namespace {

constexpr std::string_view kUnitSeparator = "\x1f";

// The first line of standard error as it stands; an empty line stays empty.
std::string first_stderr_line(std::string_view err) {
  // Only a git that wrote nothing gets this stock text.
  if (err.empty()) return "git error";
  const std::string text = to_lossy_utf8(err);
  auto lines = split_git_lines(text);
  return lines.empty() ? std::string() : std::string(lines.front());
}

}  // namespace

// Written as text: a log page holds hundreds of commits, and a value built for each costs more than git's run.
void append_json(std::string& out, const LogLine& e) {
  auto member = [&](std::string_view key_and_colon, std::string_view text) {
    out.append(key_and_colon);
    fw::append_json_string(out, text);
  };
  auto texts = [&](std::string_view key_and_colon, const std::vector<std::string_view>& list) {
    out.append(key_and_colon).push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      fw::append_json_string(out, list[i]);
    }
    out.push_back(']');
  };
  // The keys carry the punctuation: the first opens the object and the others begin with a comma,
  // so moving or dropping a member means adjusting its neighbours.
  member("{\"hash\":", e.hash);
  member(",\"author\":", e.author);
  member(",\"email\":", e.email);
  member(",\"time\":", e.time);
  member(",\"subject\":", e.subject);
  texts(",\"parents\":", e.parents);
  texts(",\"refs\":", e.refs);
  out.append(",\"at\":").append(std::to_string(e.at)).push_back('}');
}

fw::json to_json(const FileHistoryEntry& e) {
  return {{"path", e.path},   {"hash", e.hash}, {"author", e.author},
          {"email", e.email}, {"at", e.at},     {"subject", e.subject}};
}

std::vector<std::string_view> split_ref_names(std::string_view refs) {
  std::vector<std::string_view> names;
  for (auto piece : split_on(refs, ", ")) {
    auto name = trim_unicode_white_space(piece);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

namespace {

// Unicode white space outside ASCII takes several bytes, so the byte-by-byte split in
// read_log_line is right only for text that passes this test.
bool all_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Unicode white space within ASCII.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Fills `e` from one line, keeping the room its lists already have: a page
// is hundreds of lines.
void read_log_line(std::string_view line, LogLine& e) {
  // Starts with eight empty views, so a line with two separators fills three fields and leaves
  // five empty. Text after an eighth separator is ignored.
  std::array<std::string_view, 8> fields{};
  for (size_t n = 0; n < fields.size(); ++n) {
    size_t at = line.find(kUnitSeparator);
    fields[n] = line.substr(0, at);
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + kUnitSeparator.size());
  }
  e.hash = fields[0];
  e.author = fields[1];
  e.time = fields[2];
  e.subject = fields[3];
  // The same LogLine serves line after line; without this the previous commit's parents would stay
  // in the list.
  e.parents.clear();
  if (all_ascii(fields[4])) {
    // Abbreviated hashes, as git writes them.
    std::string_view rest = fields[4];
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && ascii_space(rest[start])) ++start;
      size_t end = start;
      while (end < rest.size() && !ascii_space(rest[end])) ++end;
      // Trailing spaces leave start equal to end, and no empty parent is added. "ab12 cd34" gives
      // two.
      if (end > start) e.parents.push_back(rest.substr(start, end - start));
      rest.remove_prefix(end);
    }
  } else {
    e.parents = split_unicode_white_space(fields[4]);
  }
  e.refs.clear();
  if (!fields[5].empty()) e.refs = split_ref_names(fields[5]);
  // The time comes before the e-mail in the line, though the struct lists them otherwise.
  e.at = parse_i64(trim_unicode_white_space(fields[6])).value_or(0);
  e.email = fields[7];
}

// Each line of the output that is not empty, in order.
template <typename Each>
void for_each_log_line(std::string_view output, Each&& each) {
  // Overwritten for each line, so a callback that wants to keep an entry must copy it.
  LogLine e;
  for (auto line : split_git_lines(output)) {
    if (line.empty()) continue;
    read_log_line(line, e);
    each(e);
  }
}

}  // namespace

LogLine parse_log_line(std::string_view line) {
  LogLine e;
  read_log_line(line, e);
  return e;
}

// The entries are copies, but their texts still point into `output`, which the caller must keep
// alive.
std::vector<LogLine> parse_log_output(std::string_view output) {
  std::vector<LogLine> entries;
  for_each_log_line(output, [&](const LogLine& e) { entries.push_back(e); });
  return entries;
}

std::string log_json(std::string_view output) {
  std::string out;
  // A guess at the size that saves regrowth: 1,000 bytes of output reserve 1,502, the last two for
  // the brackets. Longer JSON still fits, as the string grows.
  out.reserve(output.size() + output.size() / 2 + 2);
  out.push_back('[');
  bool first = true;
  for_each_log_line(output, [&](const LogLine& e) {
    // The comma goes before each entry but the first, so empty output gives "[]".
    if (!first) out.push_back(',');
    first = false;
    append_json(out, e);
  });
  out.push_back(']');
  return out;
}

std::vector<FileHistoryEntry> parse_file_history(std::string_view output) {
  std::vector<FileHistoryEntry> entries;
  std::unordered_set<std::string> seen;
  std::optional<FileHistoryEntry> commit;
  for (auto line : split_git_lines(output)) {
    auto fields = split_on(line, kUnitSeparator);
    // Five fields mark a commit header; a line with fewer is taken as a path of the header before
    // it.
    if (fields.size() >= 5) {
      commit = FileHistoryEntry{.path = {},
                                .hash = std::string(fields[0]),
                                .author = std::string(fields[1]),
                                .email = std::string(fields[2]),
                                .at = parse_u64(fields[3]).value_or(0),
                                .subject = std::string(fields[4])};
      continue;
    }
    // A path ahead of any header has no commit to belong to.
    if (!commit) continue;
    std::string path(trim_unicode_white_space(line));
    // Also skips the blank lines between commits. The set stores its own copy, so `path` can still
    // be moved below.
    if (path.empty() || !seen.insert(path).second) continue;
    // Copied and not moved, because the commit's next paths need it too.
    entries.push_back(*commit);
    entries.back().path = std::move(path);
  }
  return entries;
}

Result<std::string> git_log(const std::filesystem::path& root, uint64_t max, std::optional<uint64_t> skip) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  // 0 gives 100, 50 stays 50 and 500 becomes 300. With a limit of 50 and a skip of 100, the page
  // holds the 101st to the 150th commit.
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
  return log_json(TRY(run_git(*top, args)));
}

Result<std::vector<FileHistoryEntry>> git_file_details(const std::filesystem::path& root) {
  auto top = find_repo_root(root);
  if (!top) return fail("no-repo");
  // Paths come unquoted (the runner sets core.quotePath=false), as the status lists them.
  auto raw = TRY(spawn_git(*top, {"log", "-n" + std::to_string(kFileHistoryCommits), "--name-only",
                                  "--pretty=format:%h%x1f%an%x1f%ae%x1f%at%x1f%s"}));
  // spawn_git hands back a failed run with its exit code, so the error text can be chosen here.
  if (raw.exit_code != 0) return fail(first_stderr_line(raw.err));
  return parse_file_history(to_lossy_utf8(raw.out));
}

}  // namespace qm::git
