/*
 * Runs the skills functions directly against a made-up home folder, without a driver. Each test
 * lays out skill folders and links under that home, calls a function with it as the first
 * argument, and checks both the answer and the files on disk. The recurring rule is that a skill
 * is identified by its real folder: links to it add harness names to one entry, and a switch made
 * through a link acts on the target.
 */
#include "skills/skills.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class SkillsTest : public ::testing::Test {
 protected:
  // The default empty text leaves the front matter out, so such a skill is listed under its
  // folder's name.
  fs::path skill(const std::string& folder, const std::string& name, const std::string& text = "",
                 const std::string& file = "SKILL.md") {
    fs::path dir = home / folder / name;
    fs::create_directories(dir);
    test::write_text(dir / file, text);
    return dir;
  }
  // Packs an entry into one string, name@harness and then +harness for each link, so that a whole
  // listing compares in order: a skill of agents also linked from droid reads zoo@agents+droid.
  static std::vector<std::string> summary(const std::vector<SkillEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      std::string s = e.name + "@" + e.harness;
      for (const auto& l : e.linked_from) s += "+" + l;
      out.push_back(s);
    }
    return out;
  }
  test::TempDir root;
  // The home folder itself is not created here; a test that adds no skill starts with a home that
  // does not exist. It lies one level down so that root can also hold folders outside it.
  fs::path home = root / "home";
};

TEST_F(SkillsTest, RootsAndAnEmptyHome) {
  auto roots = list_skill_roots(home);
  ASSERT_EQ(roots.size(), 8u);
  Names ids;
  for (const auto& r : roots) ids.push_back(r.id);
  EXPECT_EQ(ids, (Names{"agents", "claude", "codex", "opencode", "droid", "cursor", "copilot", "gemini"}));
  EXPECT_EQ(roots[3].path, (home / ".config/opencode/skills").string());
  EXPECT_FALSE(roots[3].exists);
  EXPECT_TRUE(list_skills(home).empty());
  fs::create_directories(home / ".gemini/skills");
  EXPECT_TRUE(list_skill_roots(home)[7].exists);
}

// Covers the ways a folder can turn up in the listing: real, linked singly, linked through a whole
// skills folder, or present but no skill. The folder without a skill file and the dangling link
// must be left out without disturbing the rest.
TEST_F(SkillsTest, ListingSortsAndMergesLinks) {
  skill(".codex/skills", "Alpha");
  skill(".claude/skills", "alpha");
  skill(".agents/skills", "shared", "---\nname: zed\n---\n");
  skill(".agents/skills", "Émile");
  skill(".agents/skills", "zoo");
  // Both of these folders belong to opencode. They are separate real folders, so the equal names
  // stay two entries.
  skill(".config/opencode/skills", "twice");
  skill(".opencode/skills", "twice");
  skill(".cursor/skills", "off", "", "SKILL.md.disabled");
  fs::create_directories(home / ".claude/skills/not-a-skill");
  fs::create_symlink(home / ".agents/skills/shared", home / ".claude/skills/shared-link");
  fs::create_symlink(home / ".agents/skills/shared", home / ".cursor/skills/shared-link");
  fs::create_symlink(home / "nowhere", home / ".claude/skills/dangling");
  fs::path outside = root / "outside" / "ext";
  fs::create_directories(outside);
  test::write_text(outside / "SKILL.md", "");
  fs::create_directories(home / ".gemini/skills");
  fs::create_symlink(outside, home / ".gemini/skills/ext");
  fs::create_directories(home / ".factory");
  fs::create_directory_symlink(home / ".agents/skills", home / ".factory/skills");  // a skills folder that is a link

  // Sorting ignores ASCII case, so alpha and Alpha are neighbours and the claude one comes first,
  // as in the order of the roots. É sorts behind z. For zed, droid stands before claude because
  // its whole skills folder is the agents folder, while claude and cursor hold single links.
  auto entries = list_skills(home);
  EXPECT_EQ(summary(entries), (Names{"alpha@claude", "Alpha@codex", "ext@gemini", "off@cursor", "twice@opencode",
                                     "twice@opencode", "zed@agents+droid+claude+cursor", "zoo@agents+droid",
                                     "Émile@agents+droid"}));
  // An entry reached only by a link reports the real folder, not the path of the link.
  auto ext = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "ext"; });
  EXPECT_EQ(ext->dir, fs::canonical(outside).string());
}

TEST_F(SkillsTest, CreateWritesTheTemplate) {
  // Traced through: the outer spaces are trimmed, CR and LF become one space each, which gives two
  // before "when", and quotes, tab, backslash and the control byte are escaped. The é stays as it
  // is.
  auto entry = create_skill(home, "opencode", "my--skill", "  Use it\r\nwhen \"asked\"\t\\ é\x01  ");
  ASSERT_TRUE(entry) << entry.error().message;
  fs::path file = home / ".config/opencode/skills/my--skill/SKILL.md";
  EXPECT_EQ(test::read_text(file),
            "---\nname: my--skill\ndescription: \"Use it  when \\\"asked\\\"\\t\\\\ \xC3\xA9\\u0001\"\n---\n\n"
            "# my--skill\n\nDescribe the steps the agent should follow.\n");
  EXPECT_EQ(entry->harness, "opencode");
  // Reading the value back removes only the outer quotes, so the answer still shows the escapes as
  // they stand in the file.
  EXPECT_EQ(entry->description, "Use it  when \\\"asked\\\"\\t\\\\ \xC3\xA9\\u0001");
  EXPECT_TRUE(entry->linked_from.empty());
  EXPECT_EQ(entry->dir, (home / ".config/opencode/skills/my--skill").string());

  // 64 characters is the longest name allowed; the table below adds one more and is refused. This
  // call also creates the .claude/skills folder.
  std::string longest(64, 'a');
  EXPECT_TRUE(create_skill(home, "claude", longest, "d"));
  // A plain file in the way counts as an existing skill name, just like a folder.
  test::write_text(home / ".claude/skills/taken", "a file");
  struct Refusal {
    std::string harness, name, description, error;
  };
  // The -x case has an empty description as well and still gets the name error, so the name is
  // checked before the description.
  const Refusal refusals[] = {
      {"claude", longest + "a", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "-x", "", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "x-", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "Upper", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "sp ace", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "caf\xC3\xA9", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "", "d", "Use lowercase letters, digits and hyphens (up to 64 characters)"},
      {"claude", "ok", " \r\n\t ", "Describe when an agent should use this skill"},
      {"amp", "ok", "d", "Unknown skills folder"},
      {"claude", longest, "d", "A skill named \"" + longest + "\" already exists there"},
      {"claude", "taken", "d", "A skill named \"taken\" already exists there"},
  };
  for (const auto& r : refusals) {
    auto got = create_skill(home, r.harness, r.name, r.description);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message, r.error) << r.name;
  }
  // The refused calls that used the name ok must not leave a folder behind.
  EXPECT_FALSE(fs::exists(home / ".claude/skills/ok"));
}

TEST_F(SkillsTest, EnableAndDisable) {
  fs::path dir = skill(".agents/skills", "tool");
  fs::create_directories(home / ".claude/skills");
  fs::create_symlink(dir, home / ".claude/skills/tool-link");

  // Switching renames the skill file, and through a link it does so in the folder the link points
  // to.
  ASSERT_TRUE(set_skill_enabled(home, home / ".claude/skills/tool-link", false));
  EXPECT_TRUE(fs::exists(dir / "SKILL.md.disabled"));
  EXPECT_FALSE(fs::exists(dir / "SKILL.md"));
  ASSERT_TRUE(set_skill_enabled(home, dir, false));  // already so: nothing changes
  ASSERT_TRUE(set_skill_enabled(home, dir, true));
  EXPECT_TRUE(fs::exists(dir / "SKILL.md"));

  test::write_text(dir / "SKILL.md.disabled", "");
  // With both files present either direction is refused, since a rename would have to replace one
  // of them.
  for (bool enabled : {true, false}) {
    auto both = set_skill_enabled(home, dir, enabled);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "Both SKILL.md and SKILL.md.disabled exist in this folder; keep one of them");
  }
  fs::remove(dir / "SKILL.md.disabled");

  EXPECT_EQ(set_skill_enabled(home, home / "missing", true).error().message, "Skill folder not found");
  EXPECT_EQ(set_skill_enabled(home, home / ".agents/skills", true).error().message,
            "This folder is not in a skills directory");
  // This folder holds a proper skill file, so only its place can be the reason for the refusal.
  fs::create_directories(root / "elsewhere");
  test::write_text(root / "elsewhere/SKILL.md", "");
  EXPECT_EQ(set_skill_enabled(home, root / "elsewhere", false).error().message,
            "This folder is not in a skills directory");
}

// Whether a folder may be switched is the listing's answer, for every way a
// folder is reached: by a skills folder, a link in one, or a skills folder
// that is itself a link.
TEST_F(SkillsTest, SwitchingAcceptsWhatTheListingHolds) {
  // Lies outside the home folder and becomes switchable only through the link in .gemini/skills
  // below.
  fs::path outside = root / "outside" / "ext";
  fs::create_directories(outside);
  test::write_text(outside / "SKILL.md", "");
  fs::create_directories(home / ".gemini/skills");
  fs::create_symlink(outside, home / ".gemini/skills/ext");
  fs::path shared = skill(".agents/skills", "shared");
  fs::create_directories(home / ".claude");
  fs::create_directory_symlink(home / ".agents/skills", home / ".claude/skills");
  fs::create_directories(home / ".agents/skills/empty");
  // One level deeper than the listing looks: a skill inside a skill is not listed and so cannot be
  // switched.
  skill(".agents/skills/shared", "nested");

  // The four paths lead to only two real folders, each once directly and once through a link.
  // Every round ends enabled, so the next one finds SKILL.md in place again.
  for (const fs::path& dir : {outside, home / ".gemini/skills/ext", shared, home / ".claude/skills/shared"}) {
    ASSERT_TRUE(set_skill_enabled(home, dir, false)) << dir;
    ASSERT_TRUE(set_skill_enabled(home, dir, true)) << dir;
  }
  EXPECT_TRUE(fs::exists(outside / "SKILL.md"));
  // A folder without a skill file, a nested skill, and the parent of a linked skill: each is near
  // a listed folder but not in the listing.
  for (const fs::path& dir : {home / ".agents/skills/empty", home / ".agents/skills/shared/nested", root / "outside"})
    EXPECT_EQ(set_skill_enabled(home, dir, true).error().message, "This folder is not in a skills directory") << dir;
}

// Many skills, reached twice through a linked skills folder: each is listed
// once, with the other harness in linkedFrom, in name order.
TEST_F(SkillsTest, ManySkillsThroughALinkedFolder) {
  constexpr int kCount = 300;
  // Starting at 1000 keeps every number at four digits, s1000 to s1299, so name order equals
  // number order and entry i must be 1000 + i.
  for (int i = 0; i < kCount; ++i) skill(".agents/skills", "s" + std::to_string(1000 + i));
  fs::create_directories(home / ".claude");
  fs::create_directory_symlink(home / ".agents/skills", home / ".claude/skills");
  auto entries = list_skills(home);
  // Stops the test on a wrong count, because the loop below indexes the entries by number.
  ASSERT_EQ(entries.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(entries[i].name, "s" + std::to_string(1000 + i));
    EXPECT_EQ(entries[i].harness, "agents");
    EXPECT_EQ(entries[i].linked_from, (Names{"claude"}));
  }
}

}  // namespace
}  // namespace qm::skills
