#pragma once
// One skill folder as the page sees it: a folder holding "SKILL.md" (enabled)
// or "SKILL.md.disabled" (a name the agents do not load), whose text begins
// with a small front matter block naming the skill and saying when to use it.
// The front matter is read by a forgiving reader of its own, not a YAML parser.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json_fwd.h"

namespace qm::skills {

inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kDisabledSkillFile = "SKILL.md.disabled";

struct SkillEntry {
  std::string name;
  std::string description;
  std::string harness;
  std::string harness_name;
  std::vector<std::string> linked_from;
  std::string dir;
  std::string file;
  bool enabled = false;
};

// {"name","description","harness","harnessName","linkedFrom","dir","file","enabled"}.
fw::json to_json(const SkillEntry& entry);

// The entry for a skill folder, or nothing when the folder holds neither skill
// file or has no name of its own. An unreadable or non-UTF-8 file reads as empty.
std::optional<SkillEntry> read_skill(const std::filesystem::path& dir, const std::string& harness_id,
                                     const std::string& harness_name);

// The lines between an opening "---" line and the next "---" line (both
// compared trimmed); every remaining line when it is never closed.
std::vector<std::string_view> frontmatter_lines(std::string_view text);

// The value of "key:" in the front matter (first such line only), with block
// values (">", "|", or an empty value followed by indented lines) joined by
// spaces and one pair of outer quotes removed. Nothing when absent or empty.
std::optional<std::string> frontmatter_value(const std::vector<std::string_view>& lines, std::string_view key);

// A path as text: invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A regular file, links followed; errors count as no.
bool is_file(const std::filesystem::path& path);

}  // namespace qm::skills
