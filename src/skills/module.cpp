/*
 * Connects four commands to the skill functions. Each handler looks up the home folder anew, calls
 * the function and turns its result into JSON. Without a home folder the two listing commands
 * answer with an empty array, while the two that change files fail with kNoHome.
 */
#include "skills/module.h"

#include "core/paths.h"
#include "framework/json.h"
#include "skills/skills.h"

namespace qm::skills {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

// One object per argument serves both the command table and the look-up in Args, which keeps name
// and type the same in both.
const Arg<std::string> kDir{"dir"};
const Arg<bool> kEnabled{"enabled"};
const Arg<std::string> kHarness{"harness"};
const Arg<std::string> kName{"name"};
const Arg<std::string> kDescription{"description"};

constexpr const char* kNoHome = "Could not find the home folder";

json entries_json(const std::vector<SkillEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

Result<json> skills_list(CommandContext&, const Args&) {
  auto home = detect_home();
  return entries_json(home ? list_skills(*home) : std::vector<SkillEntry>{});
}

Result<json> skills_roots(CommandContext&, const Args&) {
  json out = json::array();
  if (auto home = detect_home())
    for (const auto& root : list_skill_roots(*home)) out.push_back(to_json(root));
  return out;
}

Result<json> skills_set_enabled(CommandContext&, const Args& args) {
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  TRY_STATUS(set_skill_enabled(*home, args[kDir], args[kEnabled]));
  // The whole list is read again, so the caller sees the renamed file and the new state.
  return entries_json(list_skills(*home));
}

Result<json> skills_create(CommandContext&, const Args& args) {
  auto home = detect_home();
  if (!home) return fail(kNoHome);
  // The entry is what create_skill read back from the disk, not an echo of the arguments.
  SkillEntry entry = TRY(create_skill(*home, args[kHarness], args[kName], args[kDescription]));
  return to_json(entry);
}

}  // namespace

fw::Module skills_module() {
  return {
      .name = "skills",
      .commands =
          {
              {"skills_create", K::Pooled, {kHarness, kName, kDescription}, skills_create},
              {"skills_list", K::Pooled, {}, skills_list},
              {"skills_roots", K::Pooled, {}, skills_roots},
              {"skills_set_enabled", K::Pooled, {kDir, kEnabled}, skills_set_enabled},
          },
  };
}

}  // namespace qm::skills
