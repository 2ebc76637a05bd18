/*
 * Tests the text gathered for a commit from a repository's diffs and untracked files, together
 * with its two helpers for cutting text and for spotting secret file names. The helpers are called
 * directly; collect_commit_diff runs on real repositories in temporary folders. The tests cover
 * which changes a mode selects, what is shown of untracked files and how one byte budget bounds
 * the whole text.
 */
#include "git/commit_diff.h"

#include <gtest/gtest.h>

#include "git_test_support.h"

namespace qm::git {
namespace {

TEST(CommitDiff, CutsOnACharacterBoundary) {
  std::string text(23999, 'a');
  // The text is 24002 bytes long. A plain cut at 24000 would keep one byte of the last character,
  // so the cut steps back to 23999.
  text += "\xE2\x82\xAC";  // a 3-byte character over byte 24000
  EXPECT_EQ(cut_to_budget(text).size(), 23999u);
  EXPECT_EQ(cut_to_budget(std::string(24000, 'b')).size(), 24000u);
  EXPECT_EQ(cut_to_budget(std::string(30000, 'b')).size(), 24000u);
  EXPECT_EQ(cut_to_budget("short"), "short");
}

TEST(CommitDiff, LikelySecretsByName) {
  for (const char* name : {".env", "app/.env.local", "certs/server.pem", "x.KEY", "a.p12", "b.pfx", "id_rsa",
                           "home/id_ed25519.pub", "id_ecdsa", ".netrc", "sub/.npmrc", ".pypirc"})
    EXPECT_TRUE(looks_like_secret(name)) << name;
  for (const char* name : {"environment.md", "keys.txt", "a.keyboard", "src/id.rs", "netrc", "pem/readme"})
    EXPECT_FALSE(looks_like_secret(name)) << name;
}

TEST(CommitDiff, ModesAndTheirFailures) {
  test::TempDir outside;
  EXPECT_EQ(collect_commit_diff(outside.path(), "staged").error().message, "no-repo");
  test::TestRepo fresh(false);
  // Mode names are case-sensitive, so "Staged" is unknown even though "staged" is a mode.
  EXPECT_EQ(collect_commit_diff(fresh.top, "Staged").error().message, "Unknown commit mode");
  fresh.write("a.txt", "staged line\n");
  fresh.git({"add", "a.txt"});
  // The file now differs from both the index and the last add, so each of the two diffs has a line
  // of its own to find.
  fresh.write("a.txt", "staged line\nunstaged line\n");
  // Without HEAD: the staged diff, then the unstaged one.
  auto tracked = collect_commit_diff(fresh.top, "tracked");
  ASSERT_TRUE(tracked) << tracked.error().message;
  auto staged_at = tracked->find("+staged line");
  auto unstaged_at = tracked->find("+unstaged line");
  ASSERT_NE(staged_at, std::string::npos);
  ASSERT_NE(unstaged_at, std::string::npos);
  EXPECT_LT(staged_at, unstaged_at);

  test::TestRepo repo;
  repo.write("README.md", "changed\n");
  // README.md is changed but not added, so staged mode has nothing to show and says so as an
  // error, not as empty text.
  EXPECT_EQ(collect_commit_diff(repo.top, "staged").error().message, "No changes in the selected commit mode.");
  EXPECT_NE(collect_commit_diff(repo.top, "tracked").value_or("").find("+changed"), std::string::npos);
}

TEST(CommitDiff, UntrackedFilesInModeAll) {
  test::TestRepo repo;
  test::TempDir outside;
  test::write_file(outside / "outside.txt", "outside text");
  repo.write("README.md", "changed\n");
  repo.write(".gitignore", "*.log\n");
  repo.write("b.txt", std::string(100, 'b'));
  // The length is given because the text holds a zero byte, where a plain C string would end.
  repo.write("bin.dat", std::string("a\0b", 3));
  repo.write(".env", "TOKEN=secret\n");
  repo.write("skip.log", "ignored");
  // The link leads out of the repository: its name may be listed, but the text of its target must
  // not appear.
  fs::create_symlink(outside / "outside.txt", repo.top / "c-link");
  fs::create_directory_symlink(outside.path(), repo.top / "d-dir");

  auto text = collect_commit_diff(repo.top, "all");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("+changed"), std::string::npos);
  EXPECT_NE(text->find("\nUntracked: b.txt\n" + std::string(100, 'b')), std::string::npos);
  EXPECT_NE(text->find("\nUntracked: bin.dat\n"), std::string::npos);
  EXPECT_EQ(text->find(std::string("a\0b", 3)), std::string::npos);
  // A file with a secret-looking name is still listed, only without its content.
  EXPECT_NE(text->find("\nUntracked: .env\n"), std::string::npos);
  EXPECT_EQ(text->find("TOKEN"), std::string::npos);
  EXPECT_NE(text->find("\nUntracked: c-link\n"), std::string::npos);
  EXPECT_EQ(text->find("outside text"), std::string::npos);
  EXPECT_EQ(text->find("skip.log"), std::string::npos);
}

TEST(CommitDiff, TheBudgetBoundsDiffAndUntrackedText) {
  test::TestRepo repo;
  // A diff far over the budget is cut; no untracked block follows a full budget.
  std::string big;
  // A line takes 17 to 20 bytes, so the diff is at least 68000 bytes long. The two-byte character
  // makes the cut likely to fall inside one.
  for (int i = 0; i < 4000; ++i) big += "line \xC3\xA9 number " + std::to_string(i) + "\n";
  repo.write("README.md", big);
  repo.write("z.txt", "untracked");
  auto text = collect_commit_diff(repo.top, "all");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_LE(text->size(), kCommitDiffBudget);
  // A UTF-8 character has at most four bytes, so stepping back to a boundary costs three at most.
  EXPECT_GE(text->size(), kCommitDiffBudget - 3);
  EXPECT_EQ(text->find("Untracked:"), std::string::npos);

  // Untracked text is read only up to the room left.
  test::TestRepo other;
  other.write("a.txt", std::string(30000, 'a'));
  other.write("b.txt", "b");
  auto untracked = collect_commit_diff(other.top, "all");
  ASSERT_TRUE(untracked);
  // The 18-byte header "\nUntracked: a.txt\n" counts toward the budget, so that much less of the
  // file fits, and nothing is left for b.txt.
  EXPECT_EQ(untracked->size(), kCommitDiffBudget);
  EXPECT_TRUE(untracked->starts_with("\nUntracked: a.txt\naaa"));
  EXPECT_EQ(untracked->find("b.txt"), std::string::npos);
}

}  // namespace
}  // namespace qm::git
