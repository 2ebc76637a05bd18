/*
 * Reads a skill folder into a SkillEntry and gives entries their JSON form. read_skill chooses
 * between the enabled and the disabled file, loads its text, cuts out the front matter with
 * frontmatter_lines and asks frontmatter_value for the name and the description. The lines are
 * views into the loaded text, so that string must outlive them. Missing front matter is no
 * failure: the folder's name and an empty description stand in.
 */
#include "skills/skill_file.h"

#include <cstdint>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/private_files.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The whole file, or the empty text when it can't be read or isn't UTF-8.
std::string read_skill_text(const fs::path& file) {
  // Non-blocking and regular files only: a FIFO named like a skill file must not hold the listing.
  auto fd = platform::open_regular_for_reading(file);
  if (!fd) return {};
  auto text = platform::read_up_to(fd->get(), SIZE_MAX);
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(*text);
}

// The folder's own name; nothing for a root or a path ending in "..".
std::optional<std::string> folder_name(const fs::path& dir) {
  std::optional<fs::path> last;
  for (const auto& part : dir) {
    // A trailing slash gives an empty last part, so "/a/b/" and "/a/b/." both yield "b".
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return path_text(*last);
}

}  // namespace

std::string path_text(const fs::path& path) { return to_lossy_utf8(path.native()); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fw::json to_json(const SkillEntry& e) {
  fw::json out = fw::json::object();
  out["name"] = e.name;
  out["description"] = e.description;
  out["harness"] = e.harness;
  out["harnessName"] = e.harness_name;
  out["linkedFrom"] = e.linked_from;
  out["dir"] = e.dir;
  out["file"] = e.file;
  out["enabled"] = e.enabled;
  return out;
}

std::vector<std::string_view> frontmatter_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return belongs to the line ending only in front of a line feed; at the end of an
    // unterminated last line it stays.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  // The marker must be the very first line; even a blank line above it means no front matter.
  if (lines.empty() || trim_unicode_white_space(lines.front()) != "---") return {};
  std::vector<std::string_view> out;
  for (size_t i = 1; i < lines.size() && trim_unicode_white_space(lines[i]) != "---"; ++i) out.push_back(lines[i]);
  return out;
}

std::optional<std::string> frontmatter_value(const std::vector<std::string_view>& lines, std::string_view key) {
  size_t at = 0;
  // The key must start the line with the colon right behind it: for "name", neither " name: x" nor
  // "name : x" nor "names: x" matches.
  while (at < lines.size() && !(lines[at].size() > key.size() && lines[at].starts_with(key) && lines[at][key.size()] == ':'))
    ++at;
  if (at == lines.size()) return std::nullopt;

  std::string value(trim_unicode_white_space(lines[at].substr(key.size() + 1)));
  // Only the first character decides, so ">-" opens a block as well, and the rest of that line is
  // dropped.
  if (value.empty() || value.front() == '>' || value.front() == '|') {
    value.clear();
    bool first = true;
    for (size_t i = at + 1; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      // The block ends at the first line that is not indented. An empty line stays in it and adds
      // just its joining space, so "Use it", "" and "daily" become "Use it  daily" with two
      // spaces.
      if (!line.empty() && line.front() != ' ' && line.front() != '\t') break;
      if (!first) value += ' ';
      value += trim_unicode_white_space(line);
      first = false;
    }
    if (value.empty()) return std::nullopt;
  }
  // The size test keeps a single quote character from being taken as its own pair.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  // Trimmed again for blanks inside the quotes, so a quoted blank counts as absent.
  std::string trimmed(trim_unicode_white_space(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<SkillEntry> read_skill(const fs::path& dir, const std::string& harness_id, const std::string& harness_name) {
  // SKILL.md is tried first, so a folder holding both files reads as enabled.
  fs::path file = dir / kSkillFile;
  bool enabled = true;
  if (!is_file(file)) {
    file = dir / kDisabledSkillFile;
    enabled = false;
    if (!is_file(file)) return std::nullopt;
  }
  std::string text = read_skill_text(file);
  // A view into `text`; a byte order mark left in front would keep the first line from matching
  // "---".
  std::string_view body = text;
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto lines = frontmatter_lines(body);
  auto name = frontmatter_value(lines, "name");
  auto description = frontmatter_value(lines, "description");

  auto folder = folder_name(dir);
  // Required even when the front matter gives a name.
  if (!folder) return std::nullopt;
  return SkillEntry{.name = name ? std::move(*name) : std::move(*folder),
                    .description = description.value_or(""),
                    .harness = harness_id,
                    .harness_name = harness_name,
                    .linked_from = {},
                    .dir = path_text(dir),
                    .file = path_text(file),
                    .enabled = enabled};
}

}  // namespace qm::skills
