/*
 * Checks how a skill folder becomes a skill entry, from the inside out. The first two tests feed
 * text to the front matter parser and single lines to the value lookup; the last one writes real
 * folders and reads them whole, where a missing or unusable name falls back to the folder's name.
 */
#include "skills/skill_file.h"

#include <gtest/gtest.h>

#include "framework/json.h"
#include "support/test_support.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string_view>;

TEST(FrontMatter, Lines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"---\nname: a\n---\nbody\n", {"name: a"}},
      {"  ---  \r\nname: a\r\n --- \nbody", {"name: a"}},
      {"---\nname: a\ndescription: b", {"name: a", "description: b"}},  // never closed
      {"----\nname: a\n---\n", {}},
      {"--- x\nname: a\n---\n", {}},
      {"\n---\nname: a\n---\n", {}},
      {"---\rname: a\r---\r", {}},  // lone carriage returns: one line
      {"", {}},
  };
  for (const auto& c : cases) {
    // The lines are views, so they are copied into strings to compare with the table.
    Lines got = frontmatter_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
  }
}

TEST(FrontMatter, Values) {
  struct Case {
    Lines lines;
    std::string key;
    std::optional<std::string> value;
  };
  // A key counts only at the start of a line, in exact case, with the colon right behind it, and
  // its first occurrence decides even when empty. Block lines are trimmed and joined by one space
  // each, so first, an empty line and second give two spaces. One matching pair of quotes is
  // removed; escapes inside stay as written.
  const Case cases[] = {
      {{"name:tight"}, "name", "tight"},
      {{"name : spaced"}, "name", std::nullopt},
      {{"  name: indented"}, "name", std::nullopt},
      {{"Name: capital"}, "name", std::nullopt},
      {{"names: longer"}, "name", std::nullopt},
      {{"description:", "description: second"}, "description", std::nullopt},
      {{"description: >", "  first", "", "  second", "next: x"}, "description", "first  second"},
      {{"description: |-"}, "description", std::nullopt},
      {{"description: |", "\tone", "  two"}, "description", "one two"},
      {{R"(description: "say \"hi\"")"}, "description", R"(say \"hi\")"},
      {{"name: '   '"}, "name", std::nullopt},
      {{"name: 'open"}, "name", "'open"},
      {{"name: \""}, "name", "\""},
      {{"name: 'it''s'"}, "name", "it''s"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_value(c.lines, c.key), c.value) << c.lines.front();
}

TEST(ReadSkill, FilesAndNames) {
  test::TempDir dir;
  auto skill = [&](const std::string& name, const std::string& file, const std::string& text) {
    fs::create_directories(dir / name);
    test::write_text(dir / name / file, text);
    return dir / name;
  };
  // Two byte order marks in a row: both must be skipped, or the first line would not be the
  // opening dashes.
  auto plain = skill("plain", "SKILL.md", "\xEF\xBB\xBF\xEF\xBB\xBF---\nname: Pretty\ndescription: use it\n---\n");
  auto entry = read_skill(plain, "claude", "Claude Code");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Pretty");
  EXPECT_EQ(entry->description, "use it");
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(entry->file, (plain / "SKILL.md").string());
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(to_json(*entry).dump(),
            R"({"name":"Pretty","description":"use it","harness":"claude","harnessName":"Claude Code","linkedFrom":[],"dir":")" +
                plain.string() + R"(","file":")" + (plain / "SKILL.md").string() + R"(","enabled":true})");

  auto off = skill("off", "SKILL.md.disabled", "no front matter");
  entry = read_skill(off, "codex", "Codex");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "off");
  EXPECT_EQ(entry->description, "");
  EXPECT_FALSE(entry->enabled);

  // With both files present the enabled one wins.
  auto both = skill("both", "SKILL.md", "---\nname: b\n---\n");
  test::write_text(both / "SKILL.md.disabled", "");
  EXPECT_TRUE(read_skill(both, "codex", "Codex")->enabled);

  // A lone E9 byte is not valid UTF-8, so the folder's name is used instead.
  auto latin1 = skill("latin1", "SKILL.md", "---\nname: caf\xE9\n---\n");
  EXPECT_EQ(read_skill(latin1, "codex", "Codex")->name, "latin1");

  fs::create_directories(dir / "empty");
  EXPECT_FALSE(read_skill(dir / "empty", "codex", "Codex"));
  fs::create_directories(dir / "folder-file" / "SKILL.md");
  EXPECT_FALSE(read_skill(dir / "folder-file", "codex", "Codex"));
  // This makes the top folder a skill itself, so the refusal of plain/.. below, which leads to the
  // same folder, is due to how the path ends and not to a missing file.
  test::write_text(dir / "SKILL.md", "x");
  EXPECT_TRUE(read_skill(dir.path(), "codex", "Codex"));
  EXPECT_FALSE(read_skill(plain / "..", "codex", "Codex"));  // no folder name of its own
}

}  // namespace
}  // namespace qm::skills
