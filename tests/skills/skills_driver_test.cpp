// The four skills commands through the driver, as the page calls them.
#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using test::DriverClient;
using test::ojson;

// The steps build on each other: the skills created first are the ones later listed, linked,
// disabled and refused as duplicates, so their order matters.
TEST(SkillsDriver, CommandsEndToEnd) {
  test::DriverSandbox sandbox;
  DriverClient d(sandbox.options());
  const fs::path& home = sandbox.home;

  // The roots are reported whether or not their folders exist, so a new home still gives all
  // eight, here with exists false.
  ojson roots = d.call("skills_roots")["ok"];
  ASSERT_EQ(roots.size(), 8u);
  EXPECT_EQ(roots[1], (ojson{{"id", "claude"}, {"name", "Claude Code"}, {"path", (home / ".claude/skills").string()},
                             {"exists", false}}));
  EXPECT_EQ(d.call("skills_list")["ok"], ojson::array());

  // The line break in the description becomes a space, both in the answer and in the file, where
  // the value has to stay on one line.
  ojson created =
      d.call("skills_create", {{"harness", "opencode"}, {"name", "review"}, {"description", "Review\nchanges"}})["ok"];
  fs::path dir = home / ".config/opencode/skills/review";
  EXPECT_EQ(created, (ojson{{"name", "review"},
                            {"description", "Review changes"},
                            {"harness", "opencode"},
                            {"harnessName", "opencode"},
                            {"linkedFrom", ojson::array()},
                            {"dir", dir.string()},
                            {"file", (dir / "SKILL.md").string()},
                            {"enabled", true}}));
  EXPECT_EQ(test::read_text(dir / "SKILL.md"),
            "---\nname: review\ndescription: \"Review changes\"\n---\n\n# review\n\n"
            "Describe the steps the agent should follow.\n");

  // A skill linked from .claude/skills to .agents/skills is listed once.
  ASSERT_TRUE(d.call("skills_create", {{"harness", "agents"}, {"name", "shared"}, {"description", "d"}})["ok"].is_object());
  // Creating the skill for agents made only that harness's folder, so the one that holds the link
  // is made here.
  fs::create_directories(home / ".claude/skills");
  fs::create_symlink(home / ".agents/skills/shared", home / ".claude/skills/shared");
  ojson listed = d.call("skills_list")["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // The list is in name order, which puts "shared" at index 1, behind the skill created first.
  EXPECT_EQ(listed[1]["harness"], "agents");
  EXPECT_EQ(listed[1]["linkedFrom"], ojson::array({"claude"}));

  // The path goes through the link, yet the file renamed is the one in the real folder. The answer
  // is the whole new list, so index 1 still means "shared".
  ojson after = d.call("skills_set_enabled", {{"dir", (home / ".claude/skills/shared").string()}, {"enabled", false}});
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_EQ(after["ok"][1]["enabled"], false);
  EXPECT_TRUE(fs::exists(home / ".agents/skills/shared/SKILL.md.disabled"));

  struct Refusal {
    std::string cmd;
    ojson args;
    std::string error;
  };
  // The duplicate relies on the opencode skill created above. The last case names a skills folder
  // itself, which exists but is not a skill inside one.
  const Refusal refusals[] = {
      {"skills_create", {{"harness", "claude"}, {"name", "Bad"}, {"description", "d"}},
       "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"skills_create", {{"harness", "claude"}, {"name", "ok"}, {"description", " "}},
       "Describe when an agent should use this skill"},
      {"skills_create", {{"harness", "nope"}, {"name", "ok"}, {"description", "d"}}, "Unknown skills folder"},
      {"skills_create", {{"harness", "opencode"}, {"name", "review"}, {"description", "d"}},
       "A skill named \"review\" already exists there"},
      {"skills_set_enabled", {{"dir", (home / "missing").string()}, {"enabled", true}}, "Skill folder not found"},
      {"skills_set_enabled", {{"dir", (home / ".agents/skills").string()}, {"enabled", true}},
       "This folder is not in a skills directory"},
  };
  for (const auto& r : refusals) EXPECT_EQ(d.call(r.cmd, r.args)["error"], r.error) << r.cmd << r.args.dump();
  EXPECT_EQ(d.finish(), 0);
}

// Without a home folder the two reading commands answer with empty lists, while the two changing
// ones fail with an error.
TEST(SkillsDriver, WithoutAHomeFolder) {
  test::DriverSandbox sandbox;
  DriverClient d(sandbox.options({{"HOME", ""}}));
  EXPECT_EQ(d.call("skills_list")["ok"], ojson::array());
  EXPECT_EQ(d.call("skills_roots")["ok"], ojson::array());
  EXPECT_EQ(d.call("skills_create", {{"harness", "claude"}, {"name", "ok"}, {"description", "d"}})["error"],
            "Could not find the home folder");
  // /tmp exists, and the answer is still about the home folder: that check comes before any check
  // of the folder given.
  EXPECT_EQ(d.call("skills_set_enabled", {{"dir", "/tmp"}, {"enabled", true}})["error"], "Could not find the home folder");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::skills
