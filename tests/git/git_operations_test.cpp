// Staging, discarding, init, commit and working-tree diffs on real repositories.
#include <gtest/gtest.h>

#include "git/git_commit.h"
#include "git/git_diff.h"
#include "git/git_mutations.h"
#include "git/git_runner.h"
#include "git_test_support.h"
#include "framework/json.h"

namespace qm::git {
namespace {
using Entries = std::vector<GitStatusEntry>;

TEST(Stage, StagesAndUnstagesPathsLiterallyOrEverything) {
  test::TestRepo repo;
  repo.write("-dash.txt", "a");
  repo.write("star*.txt", "b");
  repo.write("starX.txt", "c");
  repo.write("README.md", "changed\n");
  auto staged = git_stage(repo.top / "", {"-dash.txt", "star*.txt"}, false);
  EXPECT_EQ(staged.error, std::nullopt);
  EXPECT_EQ(staged.files, (Entries{{"-dash.txt", "A "}, {"README.md", " M"}, {"star*.txt", "A "}, {"starX.txt", "??"}}));

  auto all = git_stage(repo.top, {"ignored because all"}, true);
  EXPECT_EQ(all.files, (Entries{{"-dash.txt", "A "}, {"README.md", "M "}, {"star*.txt", "A "}, {"starX.txt", "A "}}));
  auto one = git_unstage(repo.top, {"README.md"}, false);
  EXPECT_EQ(one.files, (Entries{{"-dash.txt", "A "}, {"README.md", " M"}, {"star*.txt", "A "}, {"starX.txt", "A "}}));
  // Once unstaged, the three new files are untracked again. Git lists those after changed files,
  // so README.md moves to the front.
  auto none = git_unstage(repo.top, {}, true);
  EXPECT_EQ(none.files, (Entries{{"README.md", " M"}, {"-dash.txt", "??"}, {"star*.txt", "??"}, {"starX.txt", "??"}}));

  test::TempDir outside;
  EXPECT_EQ(to_json(git_stage(outside.path(), {}, true)).dump(), R"({"files":[],"error":"no-repo"})");
  // On failure the list is empty although the repository still has changes, and git's message
  // comes without its "fatal: ".
  auto missing = git_stage(repo.top, {"no-such-file"}, false);
  EXPECT_EQ(missing.error, "pathspec 'no-such-file' did not match any files");
  EXPECT_TRUE(missing.files.empty());
}

TEST(Discard, RestoresRemovesOrCleansAndNeverDeletesAChangedTrackedFile) {
  test::TestRepo repo;
  repo.write("README.md", "staged\n");
  repo.git({"add", "README.md"});
  repo.write("README.md", "and unstaged\n");
  // The index holds "staged" and the disk "and unstaged". Getting "hello" back shows that both are
  // replaced from the last commit; a restore from the index alone would leave "staged".
  auto restored = git_discard(repo.top, "README.md", false);
  EXPECT_EQ(restored.error, std::nullopt);
  EXPECT_EQ(test::read_text(repo.top / "README.md"), "hello\n");

  repo.write("new.txt", "added");
  repo.git({"add", "new.txt"});
  // new.txt is in the index but in no commit, so there is nothing to restore: it has to leave both
  // the index and the disk.
  auto removed = git_discard(repo.top, "new.txt", false);
  EXPECT_EQ(removed.error, std::nullopt);
  EXPECT_TRUE(removed.files.empty());
  EXPECT_FALSE(fs::exists(repo.top / "new.txt"));

  repo.write(".gitignore", "*.log\n");
  repo.git({"add", ".gitignore"});
  repo.git({"commit", "-q", "-m", "ignore"});
  repo.write("loose/a.txt", "a");
  repo.write("loose/keep.log", "ignored");
  // The last argument marks the path as untracked, which selects cleaning. Only the named file may
  // go; the ignored keep.log in the same folder must survive.
  auto cleaned = git_discard(repo.top, "loose/a.txt", true);
  EXPECT_EQ(cleaned.error, std::nullopt);
  EXPECT_FALSE(fs::exists(repo.top / "loose/a.txt"));
  EXPECT_TRUE(fs::exists(repo.top / "loose/keep.log"));

  // A changed tracked file whose restore fails stays on disk with its change.
  repo.write("README.md", "precious\n");
  {
    // The script fails any git call that has the exact argument "restore". Falling back to
    // deletion after that would lose the only copy of "precious", so the disk and the index are
    // both checked afterwards.
    test::WrappedGit failing_restore(R"(for a in "$@"; do [ "$a" = restore ] && { echo "error: simulated" >&2; exit 1; }; done)");
    auto failed = git_discard(repo.top, "README.md", false);
    EXPECT_EQ(failed.error, "error: simulated");
    EXPECT_TRUE(failed.files.empty());
  }
  EXPECT_EQ(test::read_text(repo.top / "README.md"), "precious\n");
  EXPECT_EQ(repo.git({"ls-files", "README.md"}), "README.md\n");
}

TEST(Init, CreatesARepositoryAndListsItsFiles) {
  test::TempDir empty;
  auto none = git_init(empty.path());
  // A null error tells a repository without files from a failure, which has an empty list as well.
  EXPECT_EQ(to_json(none).dump(), R"({"files":[],"error":null})");
  test::TempDir full;
  test::write_file(full / "a.txt", "a");
  EXPECT_EQ(git_init(full.path()).files, (Entries{{"a.txt", "??"}}));
}

TEST(Commit, OptionsReadBothFormsAndRefuseOthers) {
  using fw::json;
  // Options come as an object with named fields or as an array in the order amend, signoff,
  // skipHooks. In both inputs signoff differs from the other two, so mixing it up with either
  // would show.
  auto obj = read_commit_options(json::parse(R"({"amend":true,"signoff":false,"skipHooks":true})"));
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->amend && !obj->signoff && obj->skip_hooks);
  auto arr = read_commit_options(json::parse("[false,true,false]"));
  ASSERT_TRUE(arr);
  EXPECT_TRUE(!arr->amend && arr->signoff && !arr->skip_hooks);
  // No field has a default, unknown fields are refused, and the number 1 does not pass for true.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"amend":true})", "missing field `signoff`"},
      {R"({"amend":true,"signoff":false,"skipHooks":true,"x":1})", "unknown field `x`, expected one of `amend`, `signoff`, `skipHooks`"},
      {R"({"amend":1,"signoff":false,"skipHooks":true})", "invalid type: integer `1`, expected a boolean"},
      {"[true,false]", "invalid length 2, expected struct CommitOptions with 3 elements"},
      {R"("yes")", "invalid type: string \"yes\", expected struct CommitOptions"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_commit_options(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

// %B prints the message with its own final line feed and git log adds another, hence the two at
// the end of each expected text.
std::string last_message(const test::TestRepo& repo) { return repo.git({"log", "-1", "--format=%B"}); }

TEST(Commit, ChecksModesAndOptions) {
  test::TestRepo fresh(false);
  const CommitOptions amend{.amend = true};
  // The amend check comes before the mode.
  EXPECT_EQ(git_commit(fresh.top, "m", std::string("bogus"), amend).error, "No commit to amend");
  // U+3000 is the ideographic space, so blank covers more than the ASCII white space.
  EXPECT_EQ(git_commit(fresh.top, " \t\n\u3000", std::nullopt, std::nullopt).error, "Empty commit message");
  EXPECT_EQ(git_commit(fresh.top, "m", std::string("Staged"), std::nullopt).error, "Unknown commit mode");
  // An empty mode is not the same as none: std::nullopt stands for the staged mode, while "" is
  // refused.
  EXPECT_EQ(git_commit(fresh.top, "m", std::string(""), std::nullopt).error, "Unknown commit mode");
  fresh.write("a.txt", "a");
  // Mode "all" stages the new file; the first commit needs nothing special.
  auto first = git_commit(fresh.top / "", "\n-starts with a dash\n", std::string("all"), std::nullopt);
  EXPECT_EQ(to_json(first).dump(), R"({"files":[],"error":null})");
  // The leading line feed is gone from the stored message, and the dash was not read as an option.
  EXPECT_EQ(last_message(fresh), "-starts with a dash\n\n");

  // Tracked: -a takes the change without staging it first; amend and sign-off.
  fresh.write("a.txt", "b");
  auto tracked = git_commit(fresh.top, "second", std::string("tracked"), CommitOptions{.amend = true, .signoff = true});
  EXPECT_EQ(tracked.error, std::nullopt);
  // The amend replaced the only commit; a normal commit would have made the count 2.
  EXPECT_EQ(fresh.git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(last_message(fresh), "second\n\nSigned-off-by: Test Person <test@example.invalid>\n\n");

  // Staged with nothing staged: git's failure inside the fresh status.
  fresh.write("a.txt", "c");
  auto nothing = git_commit(fresh.top, "third", std::nullopt, CommitOptions{});
  EXPECT_EQ(nothing.files, (Entries{{"a.txt", " M"}}));
  ASSERT_TRUE(nothing.error);
  EXPECT_FALSE(nothing.error->empty());
  // The explicit length 3 keeps the NUL and the "b" in the string. A program argument ends at its
  // first NUL, so git would otherwise be given only "a".
  auto nul = git_commit(fresh.top, std::string("a\0b", 3), std::string("tracked"), std::nullopt);
  EXPECT_EQ(nul.error, "Git arguments cannot contain NUL bytes.");
  EXPECT_EQ(nul.files, (Entries{{"a.txt", " M"}}));
}

TEST(Diff, KindsAndRefusedPaths) {
  test::TestRepo repo;
  // From here three versions differ: the commit, "staged" in the index and "unstaged" on disk. The
  // staged diff compares the first two, the unstaged diff the last two.
  repo.write("README.md", "staged\n");
  repo.git({"add", "README.md"});
  repo.write("README.md", "unstaged\n");
  // As a glob, new[1].txt matches new1.txt and not itself, so the second file shows up in the diff
  // if the name is read as a pattern.
  repo.write("new[1].txt", "brand new\n");
  repo.write("new1.txt", "other\n");

  auto staged = git_diff(repo.top, "README.md", "staged");
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_NE(staged->find("+staged"), std::string::npos);
  auto unstaged = git_diff(repo.top, "README.md", "Staged");  // any other kind is the unstaged diff
  ASSERT_TRUE(unstaged);
  EXPECT_NE(unstaged->find("-staged\n+unstaged"), std::string::npos);
  // An untracked file has no staged diff, and that is a success with empty text; the "?" would
  // stand for a failure.
  EXPECT_EQ(git_diff(repo.top, "new[1].txt", "staged").value_or("?"), "");
  // Added although git exits 1; the name is literal, not a glob.
  auto untracked = git_diff(repo.top, "new[1].txt", "untracked");
  ASSERT_TRUE(untracked) << untracked.error().message;
  EXPECT_NE(untracked->find("+brand new"), std::string::npos);
  EXPECT_EQ(untracked->find("other"), std::string::npos);

  auto missing = git_diff(repo.top, "gone.txt", "untracked");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Could not access 'gone.txt'")) << missing.error().message;

  test::TempDir outside;
  test::write_file(outside / "secret", "s");
  // By its spelling link/secret lies inside the repository, so the refusal has to come from
  // following the link.
  fs::create_directory_symlink(outside.path(), repo.top / "link");
  // In "a/../../x" the first ".." cancels "a" and the second leaves the top. The kind must make no
  // difference to the refusal.
  for (const char* path : {"../x", "/etc/passwd", "a/../../x", ".."})
    for (const char* kind : {"staged", "unstaged", "untracked"})
      EXPECT_EQ(git_diff(repo.top, path, kind).error().message, "Path is outside the repository") << path << kind;
  EXPECT_EQ(git_diff(repo.top, "link/secret", "untracked").error().message, "Path is outside the repository");
  EXPECT_EQ(git_diff(outside.path(), "x", "staged").error().message, "no-repo");
}

TEST(Diff, ErrorLinesDecideAndWarningsDoNot) {
  // Git exits with 1 when a --no-index diff merely finds differences, so the text has to decide.
  // The first line with an error or fatal prefix wins over those around it, and stacked prefixes
  // all come off. A warning alone means no error, but the usage line counts as one without any
  // prefix.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"warning: in the working copy of 'a', LF will be replaced by CRLF\n", std::nullopt},
      {"  fatal: error: both prefixes  \r\n", "both prefixes"},
      {"hint: x\nerror: could not read\nfatal: later\n", "could not read"},
      {"usage: git diff --no-index <path> <path>\n", "usage: git diff --no-index <path> <path>"},
      {"", std::nullopt},
  };
  for (const auto& [err, line] : cases) EXPECT_EQ(diff_error_line(err), line) << err;
}

}  // namespace
}  // namespace qm::git
