/*
 * Turns git's status into a map from path to status and modification time, and compares two such
 * maps into lines of changed paths. The snapshots are taken before and after a run, then
 * summarize_run_changes sorts and caps the differences. The time matters because a file that was
 * already modified keeps its status when the run edits it again.
 */
#include "calendar/run_changes.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/unicode_text.h"
#include "git/git_runner.h"

namespace qm::calendar {
namespace fs = std::filesystem;

namespace {
// Two absent times count as equal, so a file that was deleted before the run and stays deleted is
// not reported.
bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
// The sort key: "M a b.txt" gives "a b.txt", so lines are ordered by path and not by status.
std::string_view after_first_space(const std::string& line) {
  auto pos = line.find(' ');
  return pos == std::string::npos ? std::string_view() : std::string_view(line).substr(pos + 1);
}
}  // namespace

ChangeSnapshot parse_porcelain_changes(const std::string& output, const fs::path& top) {
  ChangeSnapshot snap;
  std::vector<std::string_view> fields;
  std::string_view rest(output);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    fields.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    // A record is two status letters, a space and a path: " M a.txt" gives status " M" and, from
    // offset 3, "a.txt".
    if (f.size() < 4) continue;
    std::string status(f.substr(0, 2));
    std::string path(f.substr(3));
    if (status[0] == 'R' || status[0] == 'C') ++i;  // the origin path follows; a rename counts under its new name
    ChangeEntry entry{status, std::nullopt};
    struct stat st {};
    // Git gives these paths relative to the top of the working tree, even when it was run in a
    // subfolder.
    if (::stat((top / path).c_str(), &st) == 0) entry.mtime = st.st_mtim;
    snap[path] = std::move(entry);
  }
  return snap;
}

std::optional<ChangeSnapshot> snapshot_run_changes(const fs::path& folder) {
  auto top = git::run_git(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  auto status = git::run_git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=normal"});
  if (!status) return std::nullopt;
  return parse_porcelain_changes(*status, fs::path(std::string(trim_unicode_white_space(*top))));
}

std::vector<std::string> collect_change_lines(const ChangeSnapshot& before, const ChangeSnapshot& after) {
  std::vector<std::string> lines;
  for (const auto& [path, entry] : after) {
    auto it = before.find(path);
    if (it != before.end() && it->second.status == entry.status && same_time(it->second.mtime, entry.mtime)) continue;
    lines.push_back(std::string(trim_unicode_white_space(entry.status)) + " " + path);
  }
  // A path that has left git's list, for example because the run committed or reverted it, is
  // shown with "--".
  for (const auto& [path, entry] : before)
    if (!after.contains(path)) lines.push_back("-- " + path);
  return lines;
}

std::vector<std::string> summarize_run_changes(const ChangeSnapshot& before, const ChangeSnapshot& after) {
  auto lines = collect_change_lines(before, after);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return after_first_space(a) < after_first_space(b); });
  // With 203 lines, more is 3: the first 200 stay and the added last line counts the other 3.
  if (lines.size() > 200) {
    size_t more = lines.size() - 200;
    lines.resize(200);
    lines.push_back("\u2026 and " + std::to_string(more) + " more");
  }
  return lines;
}

}  // namespace qm::calendar
