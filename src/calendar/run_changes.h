#pragma once
// What a scheduled run changed: git's picture of the working tree just before
// and just after the run, compared path by path.
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::calendar {

struct ChangeEntry {
  std::string status;                  // the porcelain "XY" pair
  std::optional<struct timespec> mtime;  // none when the file cannot be examined
};
using ChangeSnapshot = std::map<std::string, ChangeEntry>;  // ordered by path, byte order

// Absent outside a git working tree or when git fails.
std::optional<ChangeSnapshot> snapshot_run_changes(const std::filesystem::path& folder);
// Parses `git status --porcelain=v1 -z` output; `top` is the working tree's top.
ChangeSnapshot parse_porcelain_changes(const std::string& output, const std::filesystem::path& top);
std::vector<std::string> collect_change_lines(const ChangeSnapshot& before, const ChangeSnapshot& after);
// At most 200 lines sorted by path, then "… and N more".
std::vector<std::string> summarize_run_changes(const ChangeSnapshot& before, const ChangeSnapshot& after);

}  // namespace qm::calendar
