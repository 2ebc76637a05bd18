#include "git/repo_config_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git/git_runner.h"
#include "git_test_support.h"

namespace qm::git {
namespace {
using namespace std::chrono_literals;

std::string general(const std::string& key) {
  return "Quillmere does not run Git in this folder: its repository config sets `" + key +
         "`, which runs a command. Remove that setting, or use Git in a terminal if you trust this repository.";
}
std::string lfs(const std::string& key) {
  return "Quillmere does not run Git in this folder: `" + key +
         "` is not a recognised Git LFS command. Run `git lfs install --local` again, or use Git in a terminal if "
         "you trust this repository.";
}

TEST(RepoConfigRules, EachSettingByKeyAndValue) {
  struct Case {
    std::string key, value;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"diff.external", "x", general("diff.external")},
      {"core.fsmonitor", "", std::nullopt},
      {"core.fsmonitor", "TRUE", std::nullopt},
      {"core.fsmonitor", "Off", std::nullopt},
      {"core.fsmonitor", "0", std::nullopt},
      {"core.fsmonitor", "-1", std::nullopt},
      {"core.fsmonitor", "+7", std::nullopt},
      {"core.fsmonitor", "9223372036854775807", std::nullopt},
      {"core.fsmonitor", "9223372036854775808", general("core.fsmonitor")},
      {"core.fsmonitor", "+", general("core.fsmonitor")},
      {"core.fsmonitor", "-", general("core.fsmonitor")},
      {"core.fsmonitor", "1.5", general("core.fsmonitor")},
      {"core.fsmonitor", "+-1", general("core.fsmonitor")},
      {"core.fsmonitor", "/usr/bin/hook", general("core.fsmonitor")},
      {"filter.crypt.clean", "x", general("filter.crypt.clean")},
      {"filter.Crypt.Smudge", "x", general("filter.Crypt.Smudge")},
      {"filter.crypt.process", "x", general("filter.crypt.process")},
      {"filter.crypt.required", "true", std::nullopt},
      {"diff.pdf.textconv", "x", general("diff.pdf.textconv")},
      {"diff.pdf.command", "x", general("diff.pdf.command")},
      {"diff.renames", "true", std::nullopt},
      {"filter.lfs.clean", "git-lfs clean -- %f", std::nullopt},
      {"filter.lfs.clean", "git-lfs clean %f", std::nullopt},
      {"filter.lfs.smudge", "git-lfs smudge -- %f", std::nullopt},
      {"filter.lfs.smudge", "git-lfs smudge --skip -- %f", std::nullopt},
      {"filter.lfs.smudge", "git-lfs smudge %f", std::nullopt},
      {"filter.lfs.process", "git-lfs filter-process", std::nullopt},
      {"filter.lfs.process", "git-lfs filter-process --skip", std::nullopt},
      {"filter.lfs.smudge", "Git-lfs smudge -- %f", lfs("filter.lfs.smudge")},
      {"filter.lfs.smudge", "sh -c evil", lfs("filter.lfs.smudge")},
      {"filter.lfs.required", "true", std::nullopt},
      // Programs git starts for transport, signing, merging or credentials.
      {"core.sshCommand", "ssh -i key", general("core.sshCommand")},
      {"core.gitproxy", "proxy", general("core.gitproxy")},
      {"core.askpass", "x", general("core.askpass")},
      {"core.alternateRefsCommand", "x", general("core.alternateRefsCommand")},
      {"gpg.program", "x", general("gpg.program")},
      {"gpg.ssh.program", "x", general("gpg.ssh.program")},
      {"gpg.format", "ssh", std::nullopt},
      {"merge.ours.driver", "true", general("merge.ours.driver")},
      {"merge.ours.name", "x", std::nullopt},
      {"remote.origin.uploadpack", "x", general("remote.origin.uploadpack")},
      {"remote.origin.receivepack", "x", general("remote.origin.receivepack")},
      {"remote.origin.url", "https://example.invalid/x", std::nullopt},
      {"protocol.allow", "always", general("protocol.allow")},
      {"protocol.allow", "user", std::nullopt},
      {"protocol.ext.allow", "user", general("protocol.ext.allow")},
      {"protocol.ext.allow", "never", std::nullopt},
      {"credential.helper", "!sh -c evil", general("credential.helper")},
      {"credential.https://host.helper", "/opt/helper", general("credential.https://host.helper")},
      {"credential.helper", "store", std::nullopt},
      {"credential.helper", "", std::nullopt},
      {"core.hooksPath", ".githooks", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_setting(c.key, c.value), c.refusal) << c.key << "=" << c.value;
}

TEST(RepoConfigRules, ScanReadsLocalAndWorktreeScopesOnly) {
  using namespace std::string_literals;
  EXPECT_EQ(scan_repo_config("global\0diff.external\nx\0system\0diff.external\nx\0command\0diff.external\nx\0"s),
            std::nullopt);
  EXPECT_EQ(scan_repo_config("local\0core.bare\nfalse\0worktree\0diff.external\nx\0"s), general("diff.external"));
  // A setting without a value, an empty key, a value with line feeds.
  EXPECT_EQ(scan_repo_config("local\0core.fsmonitor\0local\0\nx\0local\0diff.x.textconv\na\nb\0"s),
            general("diff.x.textconv"));
  // A scope without its NUL ends the scan; the first refusal wins.
  EXPECT_EQ(scan_repo_config("local"s), std::nullopt);
  EXPECT_EQ(scan_repo_config("local\0core.askpass\nx\0local\0diff.external\nx"s), general("core.askpass"));
}

class RepoConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_repo_config_cache();
    set_repo_config_clock([this] { return now; });
  }
  void TearDown() override {
    set_repo_config_clock(nullptr);
    clear_repo_config_cache();
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Sets the file's modification time back to what it was.
void keep_stamp(const fs::path& file, const struct stat& before) {
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(RepoConfigCheck, RefusesLocalSettingsIncludedOnesTooButTrustsGlobalOnes) {
  test::TestRepo repo;
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  test::TempDir global;
  test::write_file(global / "gitconfig", "[diff]\n\texternal = evil\n");
  qm::test::ScopedEnv use_global("GIT_CONFIG_GLOBAL", (global / "gitconfig").string());
  clear_repo_config_cache();
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  test::write_file(repo.top / "extra.cfg", "[Core]\n\tsshCommand = evil\n");
  repo.git({"config", "include.path", (repo.top / "extra.cfg").string()});
  EXPECT_EQ(check_repo_config(repo.top), general("core.sshcommand"));
  // The refusal reaches every run in that folder.
  auto run = run_git(repo.top, {"status"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, general("core.sshcommand"));
}

TEST_F(RepoConfigCheck, VerdictsAreCachedWhileStampsHoldAndUnderFiveSeconds) {
  test::TestRepo repo;
  const fs::path config = repo.top / ".git/config";
  repo.git({"config", "diff.external", "evil"});
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));

  // Removed without a new stamp: the cached verdict holds until 5 s have passed.
  struct stat st{};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  repo.git({"config", "--unset", "diff.external"});
  keep_stamp(config, st);
  now += 4999ms;
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  now += 1ms;
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  // A new stamp is read at once.
  repo.git({"config", "diff.external", "evil"});
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  // A clock reading before the check counts as no time passed.
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  repo.git({"config", "--unset", "diff.external"});
  keep_stamp(config, st);
  now -= 1h;
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
}

TEST_F(RepoConfigCheck, AGitFileIsCheckedEveryTime) {
  test::TestRepo repo;
  test::TempDir other;
  const fs::path wt = other / "wt";
  repo.git({"worktree", "add", "-q", wt.string()});
  repo.git({"config", "extensions.worktreeConfig", "true"});
  test::git_in(wt, {"config", "--worktree", "core.askpass", "evil"});
  EXPECT_EQ(check_repo_config(wt), general("core.askpass"));
  test::git_in(wt, {"config", "--worktree", "--unset", "core.askpass"});
  EXPECT_EQ(check_repo_config(wt), std::nullopt);  // no 5 s wait, no stamps
}

TEST_F(RepoConfigCheck, AReadThatRanOutOfTimeIsNotTriedAgainUntilTheConfigChanges) {
  test::TestRepo repo;
  test::TempDir logs;
  const fs::path log = logs / "reads";
  // Configuration reads hang until the time limit stops them.
  test::WrappedGit slow("if [ \"$3\" = config ]; then echo read >> '" + log.string() + "'; exec sleep 30; fi");
  const GitLimits before = git_limits();
  GitLimits limits = before;
  limits.timeout = 300ms;
  set_git_limits(limits);
  auto verdict = check_repo_config(repo.top);
  EXPECT_EQ(verdict, timeout_sentence(300ms));
  now += 1h;
  EXPECT_EQ(check_repo_config(repo.top), timeout_sentence(300ms));
  EXPECT_EQ(test::read_text(log), "read\n");
  // A changed config is read again.
  repo.git({"config", "user.name", "Someone"});
  EXPECT_EQ(check_repo_config(repo.top), timeout_sentence(300ms));
  EXPECT_EQ(test::read_text(log), "read\nread\n");
  set_git_limits(before);
}

TEST_F(RepoConfigCheck, IncludedFilesAreFollowedOnlyWhenRegular) {
  test::TestRepo repo;
  test::TempDir dir;
  // Nested, relative to the including file, and under a condition git does not meet.
  test::write_file(dir / "one.cfg", "[include]\n\tpath = two.cfg\n");
  test::write_file(dir / "two.cfg", "[core]\n\tpager = evil\n");
  repo.git({"config", "include.path", (dir / "one.cfg").string()});
  EXPECT_EQ(check_repo_config(repo.top), general("core.pager"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  test::write_file(dir / "two.cfg", "[includeIf \"onbranch:never\"]\n\tpath = fifo\n");
  repo.git({"config", "user.name", "Someone"});  // a new stamp
  auto verdict = check_repo_config(repo.top);
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->find("`" + (dir / "fifo").string() + "`, which is not a regular file"), std::string::npos)
      << *verdict;
  // A missing include is no concern, as for git.
  test::write_file(dir / "two.cfg", "[include]\n\tpath = missing.cfg\n");
  repo.git({"config", "user.name", "Someone Else"});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  // The repository's own config file must be regular too.
  fs::rename(repo.top / ".git/config", dir / "config.saved");
  ASSERT_EQ(::mkfifo((repo.top / ".git/config").c_str(), 0600), 0);
  verdict = check_repo_config(repo.top);
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->find("which is not a regular file"), std::string::npos) << *verdict;
}

TEST_F(RepoConfigCheck, AFailingReadIsReportedWithGitsFirstLine) {
  test::TempDir dir;
  auto verdict = check_repo_config(dir / "missing");
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->starts_with("Quillmere could not check this repository's Git configuration (fatal: cannot change to"))
      << *verdict;
  EXPECT_TRUE(verdict->ends_with("). Git 2.26 or newer is required.")) << *verdict;
}

}  // namespace
}  // namespace qm::git
