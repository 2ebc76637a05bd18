/*
 * Checks how a path becomes a line in a repository's ignore file. The pure text helpers come
 * first, on tables of input, and then whole git_ignore runs on repositories made for each test.
 * The result of a run is read from the pattern it returns, from the bytes of the target file and
 * in one place from git's own status. Refusals are mostly compared by their exact message, so
 * rewording one fails here.
 */
#include "git/git_ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git_test_support.h"

namespace qm::git {
namespace {

TEST(IgnorePattern, EscapesAndAnchors) {
  struct Case {
    std::string rel;
    bool folder;
    std::optional<std::string> pattern;
  };
  // Every pattern starts with a slash, which ties it to the ignore file's directory. That slash
  // also makes a leading # harmless, so "#hash !bang" needs no backslash. Git drops a plain space
  // at the end of a line, hence the escaped one.
  const std::vector<Case> cases = {
      {"src/a[1].txt", false, "/src/a\\[1\\].txt"},
      {"what?*.log", false, "/what\\?\\*.log"},
      {"back\\slash", false, "/back\\\\slash"},
      {"ends in space ", false, "/ends in space\\ "},
      {"build", true, "/build/"},
      {"#hash !bang", false, "/#hash !bang"},
      {"line\nbreak", false, std::nullopt},
      {"carriage\rreturn", false, std::nullopt},
      {std::string("nul\0byte", 8), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore_pattern(c.rel, c.folder), c.pattern) << c.rel;

  // Lines are compared whole after blanks and a carriage return are trimmed, and missing or
  // doubled leading slashes do not matter. The final slash does: "build" is not "/build/".
  EXPECT_TRUE(ignore_text_has("a\n  //build/  \r\nb", "/build/"));
  EXPECT_TRUE(ignore_text_has("build/", "/build/"));
  EXPECT_FALSE(ignore_text_has("build\n", "/build/"));
  EXPECT_FALSE(ignore_text_has("", "/x"));
}

TEST(Ignore, AppendsToGitignoreAndRefusesRepeatsAndTrackedPaths) {
  test::TestRepo repo;
  repo.write("src/a[1].txt", "x");
  auto written = git_ignore(repo.top / "src", repo.top / "src/a[1].txt", false);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, "/src/a\\[1\\].txt");
  EXPECT_EQ(test::read_text(repo.top / ".gitignore"), "/src/a\\[1\\].txt\n");
  // With -uall git lists untracked files one by one, so src/a[1].txt would show up here if the
  // escaped brackets did not match it.
  EXPECT_EQ(repo.git({"status", "--porcelain", "-uall"}), "?? .gitignore\n");  // git reads it as meant
  auto again = git_ignore(repo.top, repo.top / "src/a[1].txt", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "/src/a\\[1\\].txt is already ignored");

  // A target without a final line feed gets one first; a folder gets "/".
  test::write_text(repo.top / ".gitignore", "build/ \n*.o");
  fs::create_directories(repo.top / "out");
  // The slash comes from what is on disk, so the folder has to exist before the call.
  EXPECT_EQ(git_ignore(repo.top, repo.top / "out", false).value_or("?"), "/out/");
  EXPECT_EQ(test::read_text(repo.top / ".gitignore"), "build/ \n*.o\n/out/\n");
  fs::create_directories(repo.top / "build");
  EXPECT_EQ(git_ignore(repo.top, repo.top / "build", false).error().message, "/build/ is already ignored");

  auto tracked = git_ignore(repo.top, repo.top / "README.md", false);
  ASSERT_FALSE(tracked);
  EXPECT_EQ(tracked.error().message,
            "README.md is tracked by git \u2014 ignoring it has no effect until it is untracked (git rm --cached)");
}

TEST(Ignore, LocalWritesTheExcludeFile) {
  test::TestRepo repo;
  // Git normally creates this directory at init; without it the call must make the directory as
  // well as the file.
  fs::remove_all(repo.top / ".git/info");
  repo.write("notes.txt", "x");
  EXPECT_EQ(git_ignore(repo.top, repo.top / "notes.txt", true).value_or("?"), "/notes.txt");
  EXPECT_EQ(test::read_text(repo.top / ".git/info/exclude"), "/notes.txt\n");
  EXPECT_FALSE(fs::exists(repo.top / ".gitignore"));
}

TEST(Ignore, RefusesPathsOutsideUnwritablePatternsAndUnsafeTargets) {
  test::TestRepo repo;
  test::TempDir outside;
  // The last entry is a sibling whose name merely begins with the top's text, so a plain prefix
  // comparison would let it through. "sub/../../x" starts inside and climbs out.
  const std::vector<fs::path> outside_paths = {outside.path(), repo.top, repo.top / "sub/../../x", "relative/x",
                                                 repo.top.string() + "x"};
  for (const auto& p : outside_paths)
    EXPECT_EQ(git_ignore(repo.top, p, false).error().message, "Path is outside the repository") << p;
  EXPECT_EQ(git_ignore(repo.top, repo.top / "two\nlines", false).error().message,
            "Path cannot be written as an ignore pattern.");
  EXPECT_EQ(git_ignore(outside.path(), outside / "x", false).error().message, "Not a git repository");

  // A link or a FIFO in the target's place is never written through.
  test::write_file(outside / "victim", "keep\n");
  fs::create_symlink(outside / "victim", repo.top / ".gitignore");
  EXPECT_FALSE(git_ignore(repo.top, repo.top / "x", false));
  EXPECT_EQ(test::read_text(outside / "victim"), "keep\n");
  fs::remove(repo.top / ".gitignore");
  // mkfifo fails on a name that exists, so the link is removed first. Opening a FIFO to write
  // blocks while nobody reads it, so the refusal has to come without such an open.
  ASSERT_EQ(::mkfifo((repo.top / ".gitignore").c_str(), 0644), 0);
  auto fifo = git_ignore(repo.top, repo.top / "x", false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Not a regular file");
}

}  // namespace
}  // namespace qm::git
