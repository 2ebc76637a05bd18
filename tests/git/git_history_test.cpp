// Commit-diff display limit and upstream-state edge cases on real repositories.
#include <gtest/gtest.h>

#include "git/git_commit_details.h"
#include "git/git_remotes.h"
#include "git/git_runner.h"
#include "git_test_support.h"

namespace qm::git {
namespace {

// The command's output ends in a newline, which must go before the hash is used as an argument.
std::string head(const test::TestRepo& repo) {
  std::string h = repo.git({"rev-parse", "HEAD"});
  return h.substr(0, h.find('\n'));
}

// Commits big.txt as one line sized so that its patch is exactly `patch_size` bytes.
std::string commit_patch_of_size(const test::TestRepo& repo, size_t patch_size) {
  // Writes a line of `length` x's and a newline, commits it, and returns the commit with the size
  // of its patch. The diff is taken against sha^1, so the repository must already have a commit.
  auto commit_line = [&](size_t length) {
    std::string line(length + 1, 'x');
    line.back() = '\n';
    repo.write("big.txt", line);
    repo.git({"add", "big.txt"});
    repo.git({"commit", "-q", "-m", "big"});
    std::string sha = head(repo);
    return std::pair(sha, repo.git({"diff-tree", "-p", "-M", "--no-commit-id", "-r", sha + "^1", sha, "--", "big.txt"}).size());
  };
  // The first commit only measures the patch's fixed overhead. If 1,000,000 x's gave 1,000,150
  // bytes, a target of 2,000,000 needs 1,999,850 x's. The reset between the two keeps big.txt a
  // new file, so the overhead stays the same.
  auto [first, size] = commit_line(1'000'000);
  repo.git({"reset", "-q", "--hard", "HEAD^"});
  auto [sha, exact] = commit_line(1'000'000 + (patch_size - size));
  // Fails here if the overhead did change, before a caller blames the display limit.
  EXPECT_EQ(exact, patch_size);
  return sha;
}

TEST(CommitDiff, APatchOfTwoMillionBytesIsShownOneByteMoreIsNot) {
  test::TestRepo repo;
  const std::string fits = commit_patch_of_size(repo, kCommitDiffLimit);
  auto shown = commit_file_diff(repo.top, fits, "big.txt", std::nullopt);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->size(), kCommitDiffLimit);

  // Without this reset big.txt would be modified rather than added, and its patch would hold the
  // old line as well.
  repo.git({"reset", "-q", "--hard", "HEAD^"});
  const std::string over = commit_patch_of_size(repo, kCommitDiffLimit + 1);
  auto refused = commit_file_diff(repo.top, over, "big.txt", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This file diff exceeds the 2 MB display limit. View it with Git locally.");

  // A patch far past the limit is cut off at the cap, not read whole.
  std::string huge_text(8'000'000, 'y');
  huge_text.back() = '\n';
  repo.write("huge.txt", huge_text);
  repo.git({"add", "huge.txt"});
  repo.git({"commit", "-q", "-m", "huge"});
  auto huge = commit_file_diff(repo.top, head(repo), "huge.txt", std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "This file diff exceeds the 2 MB display limit. View it with Git locally.");
}

// With no upstream, ahead is the number of commits on HEAD and the remote is only a suggestion for
// publishing; the last field tells the two cases apart.
TEST(RemoteStatus, WithoutUpstreamCountsEveryCommitAndPicksThePublishRemote) {
  test::TestRepo fresh(false);
  EXPECT_EQ(*git_remote_status(fresh.top), (RemoteStatus{0, 0, std::nullopt, false}));
  fresh.git({"remote", "add", "fork", "/nowhere/fork.git"});
  fresh.git({"remote", "add", "backup", "/nowhere/backup.git"});
  EXPECT_EQ(*git_remote_status(fresh.top), (RemoteStatus{0, 0, "backup", false}));  // git lists them sorted
  EXPECT_EQ(*git_remotes(fresh.top), (std::vector<std::string>{"backup", "fork"}));

  test::TestRepo repo;
  // Four commits on top of the one the repository starts with give the 5 expected below.
  for (int i = 0; i < 4; ++i) {
    repo.write("f" + std::to_string(i), "x");
    repo.git({"add", "."});
    repo.git({"commit", "-q", "-m", "c"});
  }
  repo.git({"remote", "add", "fork", "/nowhere/fork.git"});
  repo.git({"remote", "add", "origin", "/nowhere/origin.git"});
  EXPECT_EQ(*git_remote_status(repo.top), (RemoteStatus{5, 0, "origin", false}));
  EXPECT_EQ(to_json(*git_remote_status(repo.top)).dump(), R"({"ahead":5,"behind":0,"remote":"origin","upstream":false})");

  // An upstream whose branch is gone fails with git's sentence.
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  repo.git({"branch", "-q", "--set-upstream-to=origin/main"});
  EXPECT_EQ(*git_remote_status(repo.top), (RemoteStatus{0, 0, "origin", true}));
  // Only the ref goes; the branch still names its upstream. The status must then fail instead of
  // counting every commit as if no upstream were set.
  repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
  auto gone = git_remote_status(repo.top);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message, "");

  // A local upstream (remote ".") counts against that branch.
  repo.git({"branch", "-q", "base", "HEAD~2"});
  repo.git({"branch", "-q", "--set-upstream-to=base"});
  EXPECT_EQ(*git_remote_status(repo.top), (RemoteStatus{2, 0, ".", true}));

  test::TempDir outside;
  EXPECT_EQ(git_remote_status(outside.path()).error().message, "no-repo");
}

}  // namespace
}  // namespace qm::git
