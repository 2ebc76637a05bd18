/*
 * Pins which repository settings keep git from being run, from single key and value pairs up to
 * cached verdicts on real repositories. The rule tests pass text straight to the judging
 * functions, while the fixture's tests change configuration, HEAD or included files between
 * checks; in both, nullopt means no objection. Verdicts and the clock are shared by the whole
 * process, so the fixture clears and replaces them around each test, and time moves only when a
 * test moves it. Where repeated reads matter, a wrapper put first on PATH logs git's runs.
 */
#include "git/repo_config_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/text.h"
#include "git/git_runner.h"
#include "git_test_support.h"

namespace qm::git {
namespace {
using namespace std::chrono_literals;

// The key appears exactly as it was handed in, so direct calls expect `filter.Crypt.Smudge`, while
// checks of real repositories expect the lower-case names that git lists.
std::string general(const std::string& key) {
  return "Quillmere does not run Git in this folder: its repository config sets `" + key +
         "`, which runs a command. Remove that setting, or use Git in a terminal if you trust this repository.";
}
// Used when one of the `filter.lfs` commands is not among the accepted spellings; the advice
// differs because reinstalling the filter puts the expected command back.
std::string lfs(const std::string& key) {
  return "Quillmere does not run Git in this folder: `" + key +
         "` is not a recognised Git LFS command. Run `git lfs install --local` again, or use Git in a terminal if "
         "you trust this repository.";
}

// The verdict depends on the key without regard to letter case, and for some keys on the value as
// well. `core.hooksPath` passes as `.githooks`, which stays inside the work tree, and is refused
// as `../hooks`, which leaves it. `protocol.allow` passes only when it forbids, so `user` is
// refused and `Never` is not.
TEST(RepoConfigRules, EachSettingByKeyAndValue) {
  // An empty `refusal` means the setting passes; otherwise the full sentence must match.
  struct Case {
    std::string key, value;
    std::optional<std::string> refusal;
  };
  // `core.fsmonitor` takes either a truth value or a program, so anything that does not read as a
  // boolean or a whole number counts as a program. Numbers may have one sign and must fit 64
  // signed bits: 9223372036854775807 passes, and one more is refused. The LFS commands are matched
  // exactly, letter case included, so `Git-lfs smudge -- %f` is refused.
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
      {"protocol.allow", "user", general("protocol.allow")},
      {"protocol.ext.allow", "user", general("protocol.ext.allow")},
      {"protocol.ext.allow", "never", std::nullopt},
      {"protocol.allow", "Never", std::nullopt},
      {"credential.helper", "!sh -c evil", general("credential.helper")},
      {"credential.https://host.helper", "/opt/helper", general("credential.https://host.helper")},
      // No credential setting of the repository's: a helper of its choice could
      // write what the user's own helper answers into the folder.
      {"credential.helper", "store --file=.stolen-creds", general("credential.helper")},
      {"credential.helper", "", general("credential.helper")},
      {"core.hooksPath", ".githooks", std::nullopt},
      {"core.hooksPath", ".husky/_", std::nullopt},
      {"core.hooksPath", "../hooks", general("core.hooksPath")},
      {"core.hooksPath", "/home/me/hooks", general("core.hooksPath")},
      {"core.hooksPath", "~/hooks", general("core.hooksPath")},
      // Transports and rewrites of the remote's address.
      {"remote.origin.url", "ext::sh -c evil", general("remote.origin.url")},
      {"remote.origin.pushurl", "fd::3", general("remote.origin.pushurl")},
      {"remote.origin.url", "-oProxyCommand=evil", general("remote.origin.url")},
      {"remote.origin.url", "git@example.invalid:me/x.git", std::nullopt},
      {"remote.origin.url", "ssh://git@example.invalid/x", std::nullopt},
      {"remote.origin.url", "/srv/git/x.git", std::nullopt},
      {"remote.origin.url", "file:///srv/git/x.git", std::nullopt},
      {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*", std::nullopt},
      {"url.ext::sh -c evil.insteadOf", "https://example.invalid/", general("url.ext::sh -c evil.insteadOf")},
      {"url.x.pushInsteadOf", "https://example.invalid/", general("url.x.pushInsteadOf")},
      {"remote.origin.proxy", "http://proxy.invalid", general("remote.origin.proxy")},
      // Files git reads or writes outside the repository.
      {"http.cookieFile", "/home/me/.bashrc", general("http.cookieFile")},
      {"http.saveCookies", "true", general("http.saveCookies")},
      {"http.sslVerify", "false", general("http.sslVerify")},
      {"http.postBuffer", "524288000", std::nullopt},
      {"core.excludesFile", "/tmp/x", general("core.excludesFile")},
      {"core.attributesFile", "x", general("core.attributesFile")},
      {"diff.orderFile", "x", general("diff.orderFile")},
      {"mailmap.file", "x", general("mailmap.file")},
      {"commit.template", "x", general("commit.template")},
      {"init.templateDir", "x", general("init.templateDir")},
      {"http.sslCert", "x", general("http.sslCert")},
      {"gpg.ssh.allowedSignersFile", "x", general("gpg.ssh.allowedSignersFile")},
      // What ordinary repositories hold.
      {"core.autocrlf", "input", std::nullopt},
      {"pull.rebase", "true", std::nullopt},
      {"branch.main.remote", "origin", std::nullopt},
      {"branch.Feature/X.merge", "refs/heads/feature/x", std::nullopt},
      {"user.name", "Me", std::nullopt},
      {"lfs.url", "https://example.invalid/x.git/info/lfs", std::nullopt},
      {"lfs.https://example.invalid/x.git/info/lfs.access", "basic", std::nullopt},
      {"lfs.customtransfer.x.path", "evil", general("lfs.customtransfer.x.path")},
      {"submodule.sub.url", "ext::evil", general("submodule.sub.url")},
      {"submodule.sub.update", "!evil", general("submodule.sub.update")},
      {"submodule.sub.update", "rebase", std::nullopt},
      {"alias.st", "status", std::nullopt},
      {"alias.x", "!evil", general("alias.x")},
      {"core.bare", "maybe", general("core.bare")},
      {"nosuchsection.key", "x", general("nosuchsection.key")},
  };
  // Many rows share a key, so a failure prints the value as well to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(refused_setting(c.key, c.value), c.refusal) << c.key << "=" << c.value;
}

// Every key the installed git documents, with a value that names a program,
// a path outside and a transport: each either passes as a plain value or is
// refused with its sentence, and no key whose name says it is a command, a
// program, a file or folder, an address or a rewrite of one passes.
TEST(RepoConfigRules, EveryKeyFamilyOfTheInstalledGitPassesAsAPlainValueOrIsRefused) {
  // The list comes from the git at hand, so keys that a newer git documents are tested without
  // touching the table above.
  auto listed = run_process({.program = test::real_git(), .args = {"help", "--config"}});
  ASSERT_TRUE(listed && listed->status.success());
  // One value carries three forms: a leading `!` for a shell command, an `ext::` transport and a
  // path that climbs out of the folder. It is neither a boolean nor a number, so value rules that
  // let those through do not apply.
  const std::string hostile = "!sh -c 'touch /tmp/x' ext::x ../../x";
  // These are endings, not whole names, in lower case like the variable they are compared with.
  static const char* const risky_ends[] = {"cmd",   "command", "program", "helper", "path",   "file",  "dir",
                                           "hook",  "proxy",   "tool",    "editor", "pager",  "url",   "insteadof",
                                           "cookies", "cert",  "key",     "cainfo", "capath", "tunnel", "driver",
                                           "textconv", "smudge", "clean", "process", "askpass", "external"};
  size_t keys = 0, refused = 0;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    // A line without a dot cannot be a section and a variable, so it is not a key.
    if (line.empty() || line.find('.') == std::string::npos) continue;
    // "<name>" and the like stand for a subsection or a variable name.
    std::string key;
    // Each placeholder becomes `x` and the rest is copied, so `remote.<name>.url` is judged as
    // `remote.x.url`.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '<') {
        size_t close = line.find('>', i);
        // A bracket that is never closed ends the key there, keeping what was copied so far.
        if (close == std::string::npos) break;
        key += "x";
        // The index is left on the closing bracket, and the loop's own step moves past it.
        i = close;
      } else {
        key += line[i];
      }
    }
    // A star stands for a whole family of names, and there is no single key to judge.
    if (key.find('*') != std::string::npos) continue;
    ++keys;
    auto verdict = refused_setting(key, hostile);
    if (verdict) {
      ++refused;
      // A refusal must use one of the two known sentences and name this very key, so a verdict
      // with any other text fails.
      EXPECT_TRUE(*verdict == general(key) || *verdict == lfs(key)) << key << ": " << *verdict;
      continue;
    }
    // The part after the last dot is the variable, since a subsection may contain dots itself:
    // `http.x.sslCert` gives `sslcert`, which ends in `cert`.
    std::string variable = ascii_lower(key.substr(key.rfind('.') + 1));
    // Included files are followed and their settings judged one by one.
    if (ascii_lower(key).starts_with("include")) continue;
    for (const char* end : risky_ends)
      EXPECT_FALSE(variable.ends_with(end)) << key << " passes a command, a path or an address";
  }
  // The two lower bounds keep the test from passing on nothing: an empty or misread list would
  // skip the loop, and rules that refused little would show in the second count.
  EXPECT_GT(keys, 500u);
  EXPECT_GT(refused, keys / 2);
}

TEST(RepoConfigRules, ScanReadsLocalAndWorktreeScopesOnly) {
  using namespace std::string_literals;
  // Each setting is a scope ended by NUL, then the key, a line feed and the value, ended by NUL
  // again. The key here is one that is refused in the local scope, so only the scope can explain
  // the nullopt.
  EXPECT_EQ(scan_repo_config("global\0diff.external\nx\0system\0diff.external\nx\0command\0diff.external\nx\0"s),
            std::nullopt);
  EXPECT_EQ(scan_repo_config("local\0core.bare\nfalse\0worktree\0diff.external\nx\0"s), general("diff.external"));
  // A setting without a value, an empty key, a value with line feeds.
  EXPECT_EQ(scan_repo_config("local\0core.fsmonitor\0local\0\nx\0local\0diff.x.textconv\na\nb\0"s),
            general("diff.x.textconv"));
  // A scope without its NUL ends the scan; the first refusal wins.
  EXPECT_EQ(scan_repo_config("local"s), std::nullopt);
  // The last value has no NUL at its end, and the earlier refusal is still returned.
  EXPECT_EQ(scan_repo_config("local\0core.askpass\nx\0local\0diff.external\nx"s), general("core.askpass"));
}

class RepoConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_repo_config_cache();
    // The clock reads the fixture's own variable, so tests step over the cache's time limit
    // without sleeping.
    set_repo_config_clock([this] { return now; });
  }
  void TearDown() override {
    // The clock function holds a pointer to this fixture and must be gone before the fixture is
    // destroyed.
    set_repo_config_clock(nullptr);
    clear_repo_config_cache();
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// Sets the file's modification time back to what it was.
void keep_stamp(const fs::path& file, const struct stat& before) {
  // The file's times can be put back but its change time cannot: setting the others moves it on.
  // Dropping a setting has also changed the size, so the file still differs from the one that was
  // checked.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(RepoConfigCheck, RefusesLocalSettingsIncludedOnesTooButTrustsGlobalOnes) {
  test::TestRepo repo;
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  test::TempDir global;
  test::write_file(global / "gitconfig", "[diff]\n\texternal = evil\n");
  qm::test::ScopedEnv use_global("GIT_CONFIG_GLOBAL", (global / "gitconfig").string());
  // The cache is emptied so that the next check reads again with the global file in place, instead
  // of repeating the verdict from above.
  clear_repo_config_cache();
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  // The section is written `Core` and the variable `sshCommand`, yet the refusal below says
  // `core.sshcommand`, because git lists both in lower case.
  test::write_file(repo.top / "extra.cfg", "[Core]\n\tsshCommand = evil\n");
  repo.git({"config", "include.path", (repo.top / "extra.cfg").string()});
  // Nothing clears the cache before this check; the edit to the repository's configuration alone
  // must be enough to drop the earlier verdict.
  EXPECT_EQ(check_repo_config(repo.top), general("core.sshcommand"));
  // The refusal reaches every run in that folder.
  auto run = run_git(repo.top, {"status"});
  // `status` would work in this repository, so the failure comes from the check that is made
  // before git is run.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, general("core.sshcommand"));
}

TEST_F(RepoConfigCheck, VerdictsAreCachedWhileEveryFileTheyRestOnHoldsAndUnderFiveSeconds) {
  test::TestRepo repo;
  test::TempDir logs;
  const fs::path log = logs / "reads";
  // The wrapper is found through PATH, while `repo.git` calls the real git by its full path, so
  // the test's own commands are not counted.
  test::WrappedGit counted("echo read >> '" + log.string() + "'");
  // Each run appends `read` and a line feed, 5 bytes, so the size divided by 5 is the number of
  // runs: 10 bytes are 2 runs.
  auto reads = [&] { return fs::exists(log) ? test::read_text(log).size() / 5 : 0; };
  repo.git({"config", "diff.external", "evil"});
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  // One check may take more than one run of git, so the test compares counts and does not expect a
  // fixed number.
  const size_t first = reads();
  // The limit is exclusive: at 4999 ms the verdict still comes from the cache, and one more
  // millisecond makes it exactly 5 s and forces a new read.
  now += 4999ms;
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  EXPECT_EQ(reads(), first);
  now += 1ms;
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  EXPECT_GT(reads(), first);

  // Removed, even with the old modification time put back: seen at once.
  struct stat st{};
  const fs::path config = repo.top / ".git/config";
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  repo.git({"config", "--unset", "diff.external"});
  keep_stamp(config, st);
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  // A clock reading before the check counts as no time passed.
  const size_t later = reads();
  // An hour back gives a negative age, which must not be taken for an expired verdict.
  now -= 1h;
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  EXPECT_EQ(reads(), later);
}

// What a verdict rests on besides the config files: HEAD for "onbranch:", the
// included files, and the ".git" entry itself.
TEST_F(RepoConfigCheck, AVerdictFollowsHeadIncludedFilesAndTheGitEntry) {
  test::TestRepo repo;
  test::TempDir dir;
  repo.git({"branch", "feature"});
  test::write_file(dir / "feature.cfg", "[diff]\n\texternal = evil\n");
  // The condition is not met while `main` is checked out, so the included setting does not count
  // yet.
  repo.git({"config", "includeIf.onbranch:feature.path", (dir / "feature.cfg").string()});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  // Switching changes HEAD but neither the repository's config nor the included file. The test's
  // clock stands still too, so only watching HEAD can renew the verdict.
  repo.git({"switch", "-q", "feature"});
  EXPECT_EQ(check_repo_config(repo.top), general("diff.external"));
  repo.git({"switch", "-q", "main"});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);

  test::write_file(dir / "plain.cfg", "[user]\n\tname = x\n");
  repo.git({"config", "include.path", (dir / "plain.cfg").string()});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  // Only the included file changes here. It lies outside the repository, and `.git/config` stays
  // as it was.
  test::write_file(dir / "plain.cfg", "[core]\n\tpager = evil\n");
  EXPECT_EQ(check_repo_config(repo.top), general("core.pager"));

  // Another git folder put in place of the checked one.
  test::TestRepo other;
  other.git({"config", "core.askpass", "evil"});
  // Both includes go first and the repository is checked once more, so the refusal at the end can
  // come only from the folder that is swapped in.
  repo.git({"config", "--unset", "include.path"});
  repo.git({"config", "--unset", "includeIf.onbranch:feature.path"});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  fs::rename(repo.top / ".git", dir / "saved.git");
  fs::create_directory_symlink(other.top / ".git", repo.top / ".git");
  // Any refusal will do here; what matters is that the cached nullopt for the same path is not
  // used again.
  EXPECT_NE(check_repo_config(repo.top), std::nullopt);
}

TEST_F(RepoConfigCheck, AGitFileIsCheckedEveryTime) {
  test::TestRepo repo;
  test::TempDir other;
  const fs::path wt = other / "wt";
  // In a linked work tree `.git` is a file that points to the git folder, so the configuration
  // lies somewhere else than the folder being checked.
  repo.git({"worktree", "add", "-q", wt.string()});
  // With more than one work tree, git accepts `--worktree` only once this extension is on, so it
  // has to be set before the next command.
  repo.git({"config", "extensions.worktreeConfig", "true"});
  // The setting goes into this work tree's own file, not the shared config, which also shows that
  // the worktree scope is judged in a real run.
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
  // The limits hold for the whole process. They are saved here and put back at the end, and the
  // checks between are EXPECTs, which do not leave the test early.
  const GitLimits before = git_limits();
  GitLimits limits = before;
  limits.timeout = 300ms;
  set_git_limits(limits);
  auto verdict = check_repo_config(repo.top);
  EXPECT_EQ(verdict, timeout_sentence(300ms));
  // An hour is far beyond the 5 s that other verdicts last, so a timed-out read does not expire
  // with time; the single `read` in the log confirms it.
  now += 1h;
  EXPECT_EQ(check_repo_config(repo.top), timeout_sentence(300ms));
  EXPECT_EQ(test::read_text(log), "read\n");
  // A changed config is read again.
  repo.git({"config", "user.name", "Someone"});
  // The wrapper still hangs, so the sentence is the same as before. Only the second line in the
  // log shows that a new read was made.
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
  // Git would not open this include, since the branch `never` is not checked out. The verdict
  // still refuses it, so conditions are not weighed when the included files are looked at.
  test::write_file(dir / "two.cfg", "[includeIf \"onbranch:never\"]\n\tpath = fifo\n");
  repo.git({"config", "user.name", "Someone"});  // a new stamp
  auto verdict = check_repo_config(repo.top);
  ASSERT_TRUE(verdict);
  // The FIFO is named by its full path although the include gives only `fifo`, so the reader of
  // the message can find it.
  EXPECT_NE(verdict->find("`" + (dir / "fifo").string() + "`, which is not a regular file"), std::string::npos)
      << *verdict;
  // A missing include is no concern, as for git.
  test::write_file(dir / "two.cfg", "[include]\n\tpath = missing.cfg\n");
  repo.git({"config", "user.name", "Someone Else"});
  EXPECT_EQ(check_repo_config(repo.top), std::nullopt);
  // The repository's own config file must be regular too.
  fs::rename(repo.top / ".git/config", dir / "config.saved");
  // Opening a FIFO for reading blocks until somebody writes to it, and nobody does here, so this
  // check returns only if the file type is looked at first.
  ASSERT_EQ(::mkfifo((repo.top / ".git/config").c_str(), 0600), 0);
  verdict = check_repo_config(repo.top);
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->find("which is not a regular file"), std::string::npos) << *verdict;
}

TEST_F(RepoConfigCheck, AFailingReadIsReportedWithGitsFirstLine) {
  test::TempDir dir;
  // The folder does not exist, so git fails before it reads any configuration. Such a failure must
  // give a sentence and not nullopt, which would let git run.
  auto verdict = check_repo_config(dir / "missing");
  ASSERT_TRUE(verdict);
  // Only the two ends of the sentence are compared, because the middle holds the temporary path
  // and the system's own error text.
  EXPECT_TRUE(verdict->starts_with("Quillmere could not check this repository's Git configuration (fatal: cannot change to"))
      << *verdict;
  EXPECT_TRUE(verdict->ends_with("). Git 2.26 or newer is required.")) << *verdict;
}

}  // namespace
}  // namespace qm::git
