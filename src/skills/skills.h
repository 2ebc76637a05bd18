#pragma once
// Agent skills under the user's home folder: one row per agent family and
// skills folder ("harness"), listed together, enabled and disabled by renaming
// the skill file, and created from a template. Nothing is kept between calls:
// every operation reads the disk anew.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "skills/skill_file.h"

namespace qm::skills {

struct SkillHarness {
  std::string_view id;
  std::string_view name;
  std::string_view folder;  // below the home folder
};

// The order matters: the listing, the roots and the folder a new skill goes to
// (the first row of an id) follow it.
inline constexpr std::array<SkillHarness, 10> kSkillHarnesses{{
    {"agents", "Agents", ".agents/skills"},
    {"claude", "Claude Code", ".claude/skills"},
    {"codex", "Codex", ".codex/skills"},
    {"opencode", "opencode", ".config/opencode/skills"},
    {"opencode", "opencode", ".config/opencode/skill"},
    {"opencode", "opencode", ".opencode/skills"},
    {"droid", "Droid", ".factory/skills"},
    {"cursor", "Cursor", ".cursor/skills"},
    {"copilot", "Copilot", ".copilot/skills"},
    {"gemini", "Gemini CLI", ".gemini/skills"},
}};

struct HarnessDir {
  std::string id;
  std::string name;
  std::filesystem::path dir;
};

struct SkillRoot {
  std::string id;
  std::string name;
  std::string path;
  bool exists = false;
};

fw::json to_json(const SkillRoot& root);

// Every row with its skills folder below `base`, in table order.
std::vector<HarnessDir> skill_harness_dirs(const std::filesystem::path& base);

// The first row of each id (eight entries).
std::vector<SkillRoot> list_skill_roots(const std::filesystem::path& home);

// Every skill of every harness, each folder once (with the other harnesses
// that reach it in linkedFrom), sorted by lower-cased name, then harness id.
// Never fails: what can't be read is passed over.
std::vector<SkillEntry> list_skills(const std::filesystem::path& home);

// Errors are the page's sentences; file-system failures read
// "<system text> (os error N)".
Result<SkillEntry> create_skill(const std::filesystem::path& home, std::string_view harness, std::string_view name,
                                std::string_view description);
Status set_skill_enabled(const std::filesystem::path& home, const std::filesystem::path& dir, bool enabled);

// The description as the template writes it: a JSON string literal that keeps
// non-ASCII characters as they are.
std::string json_string_literal(std::string_view text);

}  // namespace qm::skills
