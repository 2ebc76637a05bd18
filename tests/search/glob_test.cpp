/*
 * Checks glob matching at two levels: single patterns compiled under two sets of options, and the
 * include and exclude lists built from comma-separated text. Each table row is compiled afresh, so
 * rows share no state and can be added or reordered freely. Error texts are compared in full at
 * the glob level, and the filter tests then show how the same text is wrapped with the pattern as
 * it was typed.
 */
#include "search/glob.h"

#include <gtest/gtest.h>

#include "search/search.h"

namespace qm::search {
namespace {

TEST(Glob, MatchesPaths) {
  // Here "*" may cross "/", letter case is ignored and braces give alternatives.
  const GlobOptions search{.literal_separator = false, .case_insensitive = true};
  // Here "*" stops at "/", case counts, a backslash escapes the next character and "**" inside a
  // name is accepted instead of being an error.
  const GlobOptions git{.literal_separator = true, .backslash_escape = true, .alternates = false,
                        .lenient_recursive = true};
  struct Case {
    const char* glob;
    GlobOptions options;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"**/*.rs", search, "src/main.rs", true},
      {"**/*.rs", search, "main.rs", true},
      {"**/*.TS", search, "a.ts", true},
      {"**/src", search, "a/src", true},
      {"**/src/**", search, "a/src/b/c.txt", true},
      {"**/src/**", search, "src", false},
      {"src/**", search, "src/x", true},
      {"src/**", search, "lib/src/x", false},
      {"*.txt", search, "a/b.txt", true},  // "*" crosses "/" here
      {"*.txt", git, "a/b.txt", false},
      {"a/**/b", git, "a/b", true},
      {"a/**/b", git, "a/x/y/b", true},
      {"a/**/b", git, "a/xb", false},
      {"?.md", git, "\xC3\xA9.md", true},  // one character, two bytes
      {"[a-c]x", git, "bx", true},
      {"[!a-c]x", git, "bx", false},
      {"[]]", git, "]", true},
      {"f[-]o", git, "f-o", true},
      {"{a,b}.c", search, "B.C", true},
      {"{a,b}.c", search, "d.c", false},
      {"\\*x", git, "*x", true},
      {"\\*x", git, "ax", false},
      {"a**b", git, "axyb", true},  // git reads it as two stars
      {"**", search, "any/thing", true},
      {"\xC3\x89t\xC3\xA9", search, "\xC3\xA9T\xC3\x89", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob, c.options);
    ASSERT_TRUE(g) << c.glob << ": " << g.error().message;
    EXPECT_EQ(g->matches(c.path), c.expected) << c.glob << " ~ " << c.path;
  }
}

TEST(Glob, ErrorsNameTheGlobAndTheFault) {
  const GlobOptions search{.literal_separator = false, .case_insensitive = true};
  // These use the search options; "a**" fails here, while the git options above accept "a**b".
  const std::pair<const char*, const char*> cases[] = {
      {"**/foo[", "error parsing glob '**/foo[': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"a**", "error parsing glob 'a**': invalid use of **; must be one path component"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a", "error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
  };
  for (const auto& [glob, message] : cases) {
    auto g = Glob::compile(glob, search);
    ASSERT_FALSE(g) << glob;
    EXPECT_EQ(g.error().message, message);
  }
  // Backslash escaping is switched on for this one, since a trailing backslash is an unfinished
  // escape only then.
  auto dangling = Glob::compile("a\\", {.backslash_escape = true});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, "error parsing glob 'a\\': dangling '\\'");
}

TEST(PathFilters, CommaListsAnchorsAndFolders) {
  auto passes = [](const char* include, const char* exclude, const char* path) {
    auto f = build_path_filters(std::string(include), std::string(exclude));
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    return file_passes_filters(*f, "/r", path);
  };
  struct Case {
    const char* include;
    const char* exclude;
    const char* path;
    bool expected;
  };
  // Blank list entries are ignored, so " , ," filters nothing. A bare name matches a folder at any
  // depth along with what lies below it, but "srcs" is not "src". A leading "/" ties the pattern
  // to the root "/r". Backslashes work as separators, and an exclude wins over an include. Without
  // filters even a path outside the root passes.
  const Case cases[] = {
      {"", "", "/r/a.txt", true},
      {" , ,", "", "/r/a.txt", true},
      {"src", "", "/r/x/SRC/a.rs", true},
      {"./src/", "", "/r/x/src/a.rs", true},
      {"src", "", "/r/x/src", true},
      {"src", "", "/r/srcs/a.rs", false},
      {"/src", "", "/r/src/a.rs", true},
      {"/src", "", "/r/x/src/a.rs", false},
      {"*.TS", "", "/r/a.ts", true},
      {"*.rs, *.ts", "", "/r/b/a.ts", true},
      {".\\src\\lib", "", "/r/src/lib/a", true},
      {"src", "node_modules", "/r/src/node_modules/x.js", false},
      {"", "node_modules", "/r/a/node_modules/b/c.js", false},
      {"", "**/", "/r/a.txt", false},
      {"", "", "/elsewhere/a.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.include, c.exclude, c.path), c.expected) << c.include << " | " << c.exclude << " | " << c.path;

  auto bad = build_path_filters(std::string(" foo[ "), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Invalid pattern \"foo[\": error parsing glob '**/foo[': unclosed character class; missing ']'");
  // The list is split at the comma first, so the error names just the second entry, "{b".
  auto bad_exclude = build_path_filters(std::string("ok"), std::string("a,{b"));
  ASSERT_FALSE(bad_exclude);
  EXPECT_TRUE(bad_exclude.error().message.starts_with("Invalid pattern \"{b\": error parsing glob '**/{b': "));
}

}  // namespace
}  // namespace qm::search
