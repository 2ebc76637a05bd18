/*
 * Checks how a path argument becomes the path to open, given a launch folder and an optional home
 * folder. Plain string pairs cover the lexical clean-up first. The fixture then builds a small
 * temporary tree, and resolve_launch_path runs against it with relative, absolute, home-based,
 * linked and missing paths. The last test covers a launch folder that does not exist.
 */
#include "shell/cli/launch_path.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::shell {
namespace {
namespace fs = std::filesystem;

// The clean-up works on names, so these paths need not exist. "/a/b/c/../../d" drops c, then b,
// and gives "/a/d"; a ".." at the root stays at the root, and an empty path stays empty.
TEST(LaunchPath, NormalizesLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/../y", "/a/y"},   {"/a/./b/", "/a/b"}, {"/..", "/"},  {"/a/../../b", "/b"},
      {"/a//b/.", "/a/b"},     {"/", "/"},          {"", ""},      {"/a/b/c/../../d", "/a/d"},
  };
  // Compared as strings because fs::path equality goes by elements and would treat "/a//b" and
  // "/a/b" as equal.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lexically(in).string(), want) << in;
}

class LaunchPathTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F on a fresh fixture, so tests share no files. Folders come first, since
  // the file and links need their parent.
  void SetUp() override {
    fs::create_directories(root.path() / "a" / "b");
    fs::create_directories(root.path() / "a" / "y");
    fs::create_directories(root.path() / "home" / "app");
    test::write_text(root.path() / "a" / "b" / "notes.md", "x");
    // The link leads to a/y, yet the expected result is a/b/link: a link is kept as named, not
    // replaced by its target.
    fs::create_symlink(root.path() / "a" / "y", root.path() / "a" / "b" / "link");
    // Nothing creates "gone", so this link exists while its target does not, and resolving it must
    // fail.
    fs::create_symlink(root.path() / "gone", root.path() / "a" / "b" / "dangling");
  }
  test::TempDir root;
  fs::path launch() const { return root.path() / "a" / "b"; }
  fs::path home() const { return root.path() / "home"; }
};

// "../x/../y" resolves to a/y although a/x does not exist, so the ".." parts must be folded before
// the file system is asked. "~app" is an error even though home/app exists: only "~" alone or "~/"
// stands for home.
TEST_F(LaunchPathTest, ResolvesAgainstTheLaunchFolder) {
  struct Case {
    LaunchArgs args;
    bool with_home;
    std::optional<fs::path> want;  // nullopt: no path expected
    // The message quotes the argument as typed, "missing" for example, not the full path it was
    // resolved to.
    std::optional<std::string> error = std::nullopt;
  };
  const auto L = launch();
  const auto H = home();
  const std::vector<Case> cases = {
      {.args = {.path = "notes.md"}, .with_home = true, .want = L / "notes.md"},
      {.args = {.path = "."}, .with_home = true, .want = L},
      {.args = {.path = ""}, .with_home = true, .want = L},
      {.args = {.path = "../y"}, .with_home = true, .want = root.path() / "a" / "y"},
      {.args = {.path = "../x/../y"}, .with_home = true, .want = root.path() / "a" / "y"},
      {.args = {.path = L / "notes.md"}, .with_home = false, .want = L / "notes.md"},
      {.args = {.path = "link"}, .with_home = true, .want = L / "link"},
      {.args = {.path = "~"}, .with_home = true, .want = H},
      {.args = {.path = "~/app"}, .with_home = true, .want = H / "app"},
      {.args = {.path = "~"}, .with_home = false, .want = std::nullopt, .error = "No such file or folder: ~"},
      {.args = {.path = "~app"}, .with_home = true, .want = std::nullopt, .error = "No such file or folder: ~app"},
      {.args = {.path = "missing"}, .with_home = true, .want = std::nullopt, .error = "No such file or folder: missing"},
      {.args = {.path = "dangling"}, .with_home = true, .want = std::nullopt, .error = "No such file or folder: dangling"},
      // A terminal or an agent without a path opens in the launch folder.
      {.args = {.terminal = true}, .with_home = true, .want = L},
      {.args = {.agent = "claude"}, .with_home = true, .want = L},
      // A panel alone keeps no path.
      {.args = {.panel = "git"}, .with_home = true, .want = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.path ? c.args.path->string() : "(no path)");
    auto got = resolve_launch_path(c.args, L, c.with_home ? std::optional(H) : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Both sides are optionals, so a nullopt in the row requires that no path comes back.
    EXPECT_EQ(got->path, c.want);
    EXPECT_EQ(got->terminal, c.args.terminal);
    EXPECT_EQ(got->agent, c.args.agent);
    EXPECT_EQ(got->panel, c.args.panel);
  }
}

// SetUp never creates this folder. With no path argument to quote, the error names the launch
// folder itself.
TEST_F(LaunchPathTest, MissingLaunchFolderIsReportedOnlyWhenUsed) {
  fs::path gone = root.path() / "gone";
  auto terminal = resolve_launch_path({.terminal = true}, gone, std::nullopt);
  ASSERT_FALSE(terminal.has_value());
  EXPECT_EQ(terminal.error().message, "No such file or folder: " + gone.string());
  // Without a path or a terminal nothing is checked.
  auto panel = resolve_launch_path({.panel = "git"}, gone, std::nullopt);
  // Stops the test here on an error, since the next line reads the result.
  ASSERT_TRUE(panel.has_value());
  EXPECT_FALSE(panel->path);
}

}  // namespace
}  // namespace qm::shell
