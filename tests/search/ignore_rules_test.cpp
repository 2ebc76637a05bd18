/*
 * Feeds gitignore-style rule text to the parser and checks what it decides for a path. The table
 * test parses each case's rules afresh and matches one path, with a flag that says whether the
 * path is a folder. The second test keeps one parsed file and looks at the rule behind the
 * decision and at the errors noted while parsing.
 */
#include "search/ignore_rules.h"

#include <gtest/gtest.h>

namespace qm::search {
namespace {

constexpr auto None = IgnoreOutcome::None;
constexpr auto Ignore = IgnoreOutcome::Ignore;
// The outcome when a "!" line decides; None means that no line matched at all.
constexpr auto Keep = IgnoreOutcome::Whitelist;

TEST(IgnoreRules, GitFormatTable) {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    IgnoreOutcome expected;
  };
  const Case cases[] = {
      {"*.log", "a.log", false, Ignore},
      {"*.log", "deep/er/a.log", false, Ignore},
      {"*.log", "a.logx", false, None},
      {"*.log\n!keep.log", "keep.log", false, Keep},
      {"!keep.log\n*.log", "keep.log", false, Ignore},  // the last matching line wins
      {"build/", "build", true, Ignore},
      {"build/", "build", false, None},  // folders only
      {"build/", "src/build", true, Ignore},
      {"/build", "build", false, Ignore},
      {"/build", "src/build", false, None},  // anchored to the file's folder
      {"doc/*.txt", "doc/a.txt", false, Ignore},
      {"doc/*.txt", "doc/sub/a.txt", false, None},
      {"doc/*.txt", "x/doc/a.txt", false, None},
      {"**/tmp", "a/b/tmp", true, Ignore},
      {"a/**/z", "a/z", false, Ignore},
      {"a/**/z", "a/b/c/z", false, Ignore},
      {"logs/**", "logs/x/y", false, Ignore},
      {"logs/**", "logs", true, None},
      {"# comment\n\n  \nfoo", "foo", false, Ignore},
      {"\\#hash", "#hash", false, Ignore},
      {"\\!bang", "!bang", false, Ignore},
      {"trail   ", "trail", false, Ignore},
      {"trail\\ ", "trail ", false, Ignore},
      {"Makefile", "makefile", false, None},  // case matters
      {"*.[oa]", "lib.a", false, Ignore},
      {"?ar", "bar", false, Ignore},
      {"?ar", "b/ar", false, None},
      {"foo\r\nbar\r\n", "bar", false, Ignore},
      {"*", "anything/at/all", false, Ignore},
      {"*.tar.gz", "x.tar.gz", false, Ignore},
      {"{a,b}", "{a,b}", false, Ignore},  // git has no braces
      {"foo[", "foo[", false, None},  // a line that does not compile is left out
  };
  for (const auto& c : cases) {
    auto file = IgnoreFile::parse(c.rules);
    IgnoreMatch m = file->match(c.path, c.is_dir);
    EXPECT_EQ(m.outcome, c.expected) << '"' << c.rules << "\" ~ " << c.path << (c.is_dir ? "/" : "");
    // With None there is no deciding rule to ask for, so the pointer is checked only for the other
    // outcomes.
    if (m.outcome != None) {
      EXPECT_NE(m.rule, nullptr);
    }
  }
}

TEST(IgnoreRules, TheDecidingRuleIsReportedAndBadLinesNoted) {
  auto file = IgnoreFile::parse("*.log\nfoo[\n!important.log\n");
  auto m = file->match("important.log", false);
  ASSERT_EQ(m.outcome, Keep);
  EXPECT_EQ(m.rule->line, "!important.log");
  EXPECT_EQ(m.rule->line_number, 3u);
  ASSERT_EQ(file->errors().size(), 1u);
  EXPECT_TRUE(file->errors()[0].starts_with("line 2: ")) << file->errors()[0];
}

}  // namespace
}  // namespace qm::search
