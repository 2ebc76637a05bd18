/*
 * Checks how git's status output becomes a list of paths and two-letter codes, first on literal
 * bytes and then on real temporary repositories. The literal cases pin the splitting at NUL and
 * the JSON text; the repository cases pin the limit of 500 entries, their order and the error
 * field.
 */
#include "git/git_status.h"

#include <gtest/gtest.h>

#include "git/git_mutations.h"
#include "git/git_runner.h"
#include "git_test_support.h"

namespace qm::git {
namespace {
using namespace std::string_literals;
using Entries = std::vector<GitStatusEntry>;

TEST(StatusParse, RecordsRenamesAndShortPieces) {
  // The `s` suffix keeps the NUL bytes inside the literals; a plain literal would end at the first
  // one.
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"", {}},
      {" M a.txt\0?? b c\0"s, {{"a.txt", " M"}, {"b c", "??"}}},
      // Renames and copies, on either side, carry the old name as a second piece.
      {"R  new.txt\0old.txt\0 M z\0"s, {{"new.txt", "R "}, {"z", " M"}}},
      {" R wt-new\0wt-old\0"s, {{"wt-new", " R"}}},
      {"C  copy\0orig\0RM moved\0from\0"s, {{"copy", "C "}, {"moved", "RM"}}},
      {"R  only-new"s, {{"only-new", "R "}}},  // the output ends before the old name
      // Empty pieces and pieces under 4 bytes are skipped; paths are lossy UTF-8.
      {"\0\0M x\0?? \0 M \xff.txt\0"s, {{"\xEF\xBF\xBD.txt", " M"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parse_porcelain_status(cases[i].first), cases[i].second) << i;
  std::string many;
  for (int i = 0; i < 600; ++i) many += "?? f" + std::to_string(i) + "\0"s;
  auto first = parse_porcelain_status(many);
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.back().path, "f499");
}

TEST(Status, JsonShapeAndRepositoryRoot) {
  EXPECT_EQ(to_json(status_failure("no-repo")).dump(), R"({"files":[],"error":"no-repo"})");
  EXPECT_EQ(to_json({{{"a", " M"}}, std::nullopt}).dump(), R"({"files":[{"path":"a","code":" M"}],"error":null})");
  test::TestRepo repo;
  fs::create_directories(repo.top / "sub/deeper");
  // A folder two levels down still answers the top of the work tree.
  EXPECT_EQ(git_repo_root(repo.top / "sub/deeper"), repo.top.string());
  test::TempDir outside;
  EXPECT_EQ(git_repo_root(outside.path()), std::nullopt);
  EXPECT_EQ(to_json(git_status(outside.path())).dump(), R"({"files":[],"error":"no-repo"})");
}

TEST(Status, ManyChangesGiveTheFirst500InGitsOrder) {
  test::TestRepo repo;
  // Counting from 1000 keeps the names equally long, so byte order is number order; with f0 to
  // f599, f10 would come before f2.
  for (int i = 0; i < 600; ++i) repo.write("many/f" + std::to_string(1000 + i), "x");
  auto status = git_status(repo.top);
  EXPECT_EQ(status.error, std::nullopt);
  ASSERT_EQ(status.files.size(), 500u);
  EXPECT_EQ(status.files.front().path, "many/f1000");
  EXPECT_EQ(status.files.back().path, "many/f1499");
}

TEST(Status, AFailingStatusKeepsFatal) {
  test::TestRepo repo;
  // The folder is still a repository, so the run gets past the "no-repo" answer and fails inside
  // git itself.
  test::write_file(repo.top / ".git/index", "garbage that is no index");
  auto status = git_status(repo.top);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("fatal: ")) << *status.error;
  EXPECT_TRUE(status.files.empty());
}

}  // namespace
}  // namespace qm::git
