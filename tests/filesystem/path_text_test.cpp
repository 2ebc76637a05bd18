/*
 * Checks the path helpers on fixed strings, creating no files: first the rule that a path is
 * absolute and has no ".." component, then comparing, splitting and joining paths by their
 * components.
 */
#include "common/filesystem/path_text.h"

#include <gtest/gtest.h>

namespace qm::files {
namespace {

TEST(PathRule, AbsoluteWithoutParentComponents) {
  // Among absolute paths only a component that is exactly ".." fails, so /a/.../b and /a/..b/c
  // pass while /a/b/.. does not.
  const std::pair<const char*, bool> cases[] = {
      {"/a/b.txt", true},   {"/", true},          {"/a/.../b", true},  {"/a/..b/c", true}, {"/a/./b", true},
      {"//a//b/", true},    {"/a/../b", false},   {"/..", false},      {"a/b.txt", false}, {"./a", false},
      {"", false},          {"~/a", false},       {"/a/b/..", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(passes_path_rule(path), ok) << path;
}

TEST(PathText, ComponentsNamesAndParents) {
  EXPECT_TRUE(same_path("/p/a.txt", "/p//a.txt/"));
  EXPECT_TRUE(same_path("/p/./a.txt", "/p/a.txt"));
  EXPECT_FALSE(same_path("/p/a.txt", "/P/a.txt"));
  EXPECT_FALSE(same_path("p/a", "/p/a"));

  EXPECT_TRUE(path_starts_with("/p/src/old", "/p/src"));
  EXPECT_TRUE(path_starts_with("/p/src", "/p/src/"));
  // Prefixes match by whole components: /p/srcx begins with the same letters but lies beside
  // /p/src.
  EXPECT_FALSE(path_starts_with("/p/srcx", "/p/src"));
  EXPECT_FALSE(path_starts_with("/p/SRC/old", "/p/src"));

  EXPECT_EQ(final_name("/a/b/"), std::optional<std::string_view>("b"));
  EXPECT_EQ(final_name("/"), std::nullopt);
  EXPECT_EQ(parent_path("/a"), std::optional<std::string>("/"));
  EXPECT_EQ(parent_path("/a/b/"), std::optional<std::string>("/a"));
  EXPECT_EQ(parent_path("/"), std::nullopt);

  EXPECT_EQ(name_extension("Logo.PNG"), std::optional<std::string_view>("PNG"));
  EXPECT_EQ(name_extension("archive.tar.gz"), std::optional<std::string_view>("gz"));
  // A leading dot belongs to the name, so .env has no extension.
  EXPECT_EQ(name_extension(".env"), std::nullopt);
  EXPECT_EQ(name_extension("Makefile"), std::nullopt);

  EXPECT_EQ(join_path("/p/", "a"), "/p/a");
  EXPECT_EQ(relative_below("/p/src/a.rs", "/p/"), std::optional<std::string>("src/a.rs"));
  EXPECT_EQ(relative_below("/q/a.rs", "/p"), std::nullopt);
}

}  // namespace
}  // namespace qm::files
