/*
 * Tests the layer that starts git: the arguments and environment it is given, the search for the
 * repository's top, the wording of failures, and the limits on time, output and silence. Pure
 * helpers are checked on tables; other tests run real git, a shell script put first on PATH, or
 * git against loopback servers that stay silent or send slowly. The limits are shared state, so a
 * test that changes them saves git_limits() first and puts it back, directly or in TearDown.
 * Environment changes last as long as their ScopedEnv object, so its scope decides which runs see
 * them.
 */
#include "git/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "git/repo_config_check.h"
#include "git_test_support.h"
#include "support/http_fixtures.h"

namespace qm::git {
namespace {
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using test::TempDir;

TEST(GitRunner, PrepareArgsAddsSubmoduleSkippingToStatusAndDiffOnly) {
  // The added option goes right after the subcommand, which keeps it ahead of "--" and the paths.
  // To find the subcommand, each -c is skipped together with its value: in {"-c", "x=y", "-c",
  // "diff", "status"} the word "diff" is a value, so "status" is the subcommand. An
  // --ignore-submodules the caller gave is left alone. Fetch, pull and push get
  // --no-recurse-submodules instead.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"status", "--porcelain=v1"}, {"status", "--ignore-submodules=all", "--porcelain=v1"}},
      {{"-c", "a=b", "diff", "--", "x"}, {"-c", "a=b", "diff", "--ignore-submodules=all", "--", "x"}},
      {{"diff", "--ignore-submodules=dirty"}, {"diff", "--ignore-submodules=dirty"}},
      {{"status", "--ignore-submodules"}, {"status", "--ignore-submodules"}},
      {{"log", "-1"}, {"log", "-1"}},
      {{"-c", "status"}, {"-c", "status"}},  // "status" is the value of -c, not the subcommand
      {{"-c", "x=y", "-c", "diff", "status"}, {"-c", "x=y", "-c", "diff", "status", "--ignore-submodules=all"}},
      {{"fetch", "--all"}, {"fetch", "--no-recurse-submodules", "--all"}},
      {{"-c", "a=b", "pull", "--ff-only"}, {"-c", "a=b", "pull", "--no-recurse-submodules", "--ff-only"}},
      {{"push"}, {"push", "--no-recurse-submodules"}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepare_git_args(in), out) << ::testing::PrintToString(in);
}

TEST(GitRunner, CommandLineHasTheFixedPrefixAndHooksOnlyWhereUsersRelyOnThem) {
  // These settings stand before the caller's arguments. Git takes the last value given for a
  // setting, so a -c from the caller wins over one of these.
  const Args prefix = {"-C", "/r", "-c", "core.fsmonitor=false", "-c", "log.showSignature=false",
                       "-c", "core.quotePath=false", "-c", "submodule.recurse=false",
                       "-c", "fetch.recurseSubmodules=false", "-c", "push.recurseSubmodules=no",
                       "-c", "status.submoduleSummary=false"};
  // Builds the expected line in the order the runner uses: prefix, hooks off, signing off, then
  // the caller's part. Where a flag is false the settings are left out, and the user's own hooks
  // or signing apply.
  auto with = [&](Args tail, bool hooks_off, bool signing_off = true) {
    Args a = prefix;
    if (hooks_off) a.insert(a.end(), {"-c", "core.hooksPath=/dev/null"});
    if (signing_off)
      a.insert(a.end(), {"-c", "commit.gpgSign=false", "-c", "tag.gpgSign=false", "-c", "push.gpgSign=false"});
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  EXPECT_EQ(git_command_line("/r", {"add", "-A"}), with({"add", "-A"}, true));
  EXPECT_EQ(git_command_line("/r", {"status"}), with({"status", "--ignore-submodules=all"}, true));
  EXPECT_EQ(git_command_line("/r", {"fetch"}), with({"fetch", "--no-recurse-submodules"}, true));
  // Switching and pushing can run the user's post-checkout and pre-push hooks, so hooks stay on.
  // Neither makes a commit, and signing stays off.
  EXPECT_EQ(git_command_line("/r", {"switch", "x"}), with({"switch", "x"}, false));
  EXPECT_EQ(git_command_line("/r", {"push", "x"}), with({"push", "--no-recurse-submodules", "x"}, false));
  // A pull can end in a merge commit, so it keeps signing as well as hooks, just like the three
  // commands below.
  EXPECT_EQ(git_command_line("/r", {"pull", "x"}), with({"pull", "--no-recurse-submodules", "x"}, false, false));
  for (const char* signs : {"commit", "cherry-pick", "revert"})
    EXPECT_EQ(git_command_line("/r", {signs, "x"}), with({signs, "x"}, false, false)) << signs;
  EXPECT_EQ(git_command_line("/r", {"-c", "a=b", "commit"}), with({"-c", "a=b", "commit"}, false, false));
}

TEST(GitRunner, ErrorSentencesFromStandardError) {
  // The first line alone decides, even when it is a warning and a fatal line follows. Each leading
  // "fatal: " is dropped while "error: " stays, and an empty line becomes "git error". The byte FF
  // is never valid UTF-8, so it turns into U+FFFD, the bytes EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal: not a git repository\nhint: more\n", "not a git repository"},
      {"fatal: fatal: twice", "twice"},
      {"error: pathspec 'x' did not match\n", "error: pathspec 'x' did not match"},
      {"warning: crlf\r\nfatal: later\n", "warning: crlf"},
      {"", "git error"},
      {"\n", "git error"},
      {"fatal: bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [err, sentence] : cases) EXPECT_EQ(run_error_sentence(err), sentence) << err;
  // The status read keeps the prefix.
  EXPECT_EQ(first_error_line("fatal: x\ny"), "fatal: x");
}

TEST(GitRunner, FindsTheRepositoryWithinSevenAncestors) {
  TempDir dir;
  fs::create_directories(dir / "repo/.git");
  fs::path deep = dir / "repo";
  // From d7 the repository is the seventh directory up: d6 to d1, then repo. From d8 it is the
  // eighth, and the search has given up by then.
  for (int i = 1; i <= 8; ++i) {
    deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    auto found = find_repo_root(deep);
    if (i <= 7) {
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(*found, dir / "repo") << i;
    } else {
      EXPECT_FALSE(found) << i;
    }
  }
  // A trailing slash must neither use up one of the seven steps nor show in the result.
  EXPECT_EQ(find_repo_root((dir / "repo/d1").string() + "/"), dir / "repo");

  // A linked worktree or submodule has a ".git" file.
  test::write_file(dir / "wt/.git", "gitdir: /elsewhere\n");
  fs::create_directories(dir / "wt/sub");
  EXPECT_EQ(find_repo_root(dir / "wt/sub"), dir / "wt");
  EXPECT_FALSE(find_repo_root(dir / "nowhere"));
}

TEST(GitRunner, EnvironmentIsCleanedOfOtherRepositories) {
  // The objects are held here so that the variables stay set until the test ends, and so during
  // the call of git_environment.
  std::vector<std::unique_ptr<qm::test::ScopedEnv>> set;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "LANGUAGE"})
    set.push_back(std::make_unique<qm::test::ScopedEnv>(name, "/elsewhere"));
  set.push_back(std::make_unique<qm::test::ScopedEnv>("LC_ALL", "de_DE.UTF-8"));
  set.push_back(std::make_unique<qm::test::ScopedEnv>("QM_KEPT", "yes"));
  Environment env = git_environment();
  // GIT_DIR and its kind would lead git to another repository than the one named with -C. LANGUAGE
  // can select translated messages, while the sentences expected in these tests are English.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "LANGUAGE"})
    EXPECT_FALSE(env.get(name)) << name;
  // With optional locks off, a status read does not take the index lock just to refresh it.
  // Literal pathspecs are what make a name like "star*.txt" mean one file. Without a terminal
  // prompt git fails where it would otherwise wait for a password.
  EXPECT_EQ(env.get("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(env.get("GIT_LITERAL_PATHSPECS"), "1");
  EXPECT_EQ(env.get("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(env.get("LC_ALL"), "C.UTF-8");
  EXPECT_EQ(env.get("QM_KEPT"), "yes");
}

TEST(GitRunner, RunsRealGitAndKeepsItsOutputWhole) {
  test::TestRepo repo;
  auto out = run_git(repo.top, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(out) << out.error().message;
  // The final line feed is part of the result; a caller that wants the bare path has to remove it.
  EXPECT_EQ(*out, repo.top.string() + "\n");
  auto bad = run_git(repo.top, {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Needed a single revision");
  auto nul = run_git(repo.top, {"log", std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Git arguments cannot contain NUL bytes.");
}

// A fake git first on PATH: answers the configuration read, otherwise does what
// QM_FAKE_GIT says.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A call with --show-scope ends at once with no output, as if nothing were configured, and
    // writes no pid file. In "sleep" mode a background child is left running and its pid is noted.
    // "quiet-linger" lets go of both outputs but stays alive. An unset or unknown mode matches no
    // branch, so the script exits with 0.
    test::write_file(bin / "git", R"(#!/bin/sh
for a in "$@"; do [ "$a" = "--show-scope" ] && exit 0; done
echo "$$" > ")" + (dir / "pid").string() + R"("
case "$QM_FAKE_GIT" in
  sleep) sleep 30 & echo "$!" > ")" + (dir / "bg").string() + R"("; sleep 30 ;;
  quiet-linger) exec >/dev/null 2>&1; sleep 30 ;;
  big) head -c 5000 /dev/zero | tr '\0' x ;;
  noisy) head -c 200000 /dev/zero | tr '\0' e >&2; exit 1 ;;
esac
)");
    fs::permissions(bin / "git", fs::perms::owner_all);
    // Drops what was remembered about repository configuration, so that each test starts with a
    // fresh read answered by this script.
    clear_repo_config_cache();
  }
  void TearDown() override { set_git_limits(saved); }
  void limit(GitLimits l) { set_git_limits(l); }

  // The order of these members matters: bin is built from dir and path from bin. They are
  // destroyed in reverse, so PATH is put back before dir goes away. The limits are saved at
  // construction, before a test can change them.
  TempDir dir;
  fs::path bin = dir / "bin";
  GitLimits saved = git_limits();
  qm::test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
};

TEST_F(FakeGit, TimeLimitsEndTheWholeSession) {
  // The two time limits differ so that the number in the sentence shows which one ended the run.
  limit({.operation_timeout = 700ms, .timeout = 300ms, .stdout_cap = 1 << 20, .stderr_cap = 1 << 10});
  qm::test::ScopedEnv mode("QM_FAKE_GIT", "sleep");
  auto start = std::chrono::steady_clock::now();
  auto r = run_git(dir.path(), {"fetch"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Git did not finish within 300 milliseconds and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The background sleep is a process of its own, so ending the script alone would leave it
  // running. Signal 0 only asks whether the process exists. A killed process still answers until
  // it has been reaped, hence the polling.
  pid_t bg = std::stoi(qm::test::read_text(dir / "bg"));
  EXPECT_TRUE(qm::test::wait_until([&] { return ::kill(bg, 0) != 0; }, 5s));

  {
    // While this lock is held a fetch counts as part of an operation and gets the longer limit,
    // 700 instead of 300 milliseconds.
    GitOperationLock lock(dir.path());
    auto held = run_git(dir.path(), {"fetch"});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "Git did not finish within 700 milliseconds and was stopped.");
    // A run of an operation that neither reaches a remote nor runs hooks has the shorter limit.
    auto local = run_git(dir.path(), {"add", "-A"});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message, "Git did not finish within 300 milliseconds and was stopped.");
  }
  // Closing its output does not end the clock.
  qm::test::ScopedEnv linger("QM_FAKE_GIT", "quiet-linger");
  // The script sends its outputs to /dev/null, so the runner's pipes end at once while the process
  // sleeps for 30 seconds. A clock stopped at the end of output would miss the limit.
  auto quiet = run_git(dir.path(), {"fetch"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "Git did not finish within 300 milliseconds and was stopped.");
  EXPECT_EQ(timeout_sentence(10min), "Git did not finish within 10 minutes and was stopped.");
  // 64 << 20 is 67108864 bytes, a whole number of MiB, and is written as such. The cap of 1000 in
  // the next test is not, and appears in bytes.
  EXPECT_EQ(oversize_sentence(size_t{64} << 20), "Git's output is larger than 64 MiB; use Git in a terminal for this.");
}

TEST_F(FakeGit, OutputCapsStopGitOrKeepTheHead) {
  limit({.stdout_cap = 1000, .stderr_cap = 100});
  qm::test::ScopedEnv big("QM_FAKE_GIT", "big");
  // The script writes 5000 bytes against a cap of 1000. By default that is a failure, so a caller
  // does not take a cut text for the whole.
  auto over = run_git(dir.path(), {"log"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Git's output is larger than 1000 bytes; use Git in a terminal for this.");
  // A caller may ask less, and take the head.
  auto head = run_git(dir.path(), {"log"}, {.stdout_cap = 10, .over_cap = GitRunOptions::OverCap::KeepHead});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(*head, "xxxxxxxxxx");
  // The smaller of the two caps holds. 5000 would just fit the output, but the limit of 1000 still
  // applies and the run fails.
  auto more = run_git(dir.path(), {"log"}, {.stdout_cap = 5000});  // never above the limit
  ASSERT_FALSE(more);

  qm::test::ScopedEnv noisy("QM_FAKE_GIT", "noisy");
  // spawn_git hands back the raw result, so exit code 1 is a value here and not an error. Too much
  // standard error does not fail the run either: of 200000 bytes the first 100 are kept.
  auto raw = spawn_git(dir.path(), {"log"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->exit_code, 1u);
  EXPECT_EQ(raw->err, std::string(100, 'e'));
}

// Both are kept between runs: a change of the program's environment, of PATH
// or of the file found is seen by the next run.
TEST_F(FakeGit, TheKeptProgramAndEnvironmentFollowEveryChange) {
  EXPECT_FALSE(git_environment().get("QM_LATER"));
  {
    qm::test::ScopedEnv later("QM_LATER", "one");
    EXPECT_EQ(git_environment().get("QM_LATER"), "one");
    // Only the value changes here, not the set of names, so a check that looked at names or their
    // number would keep the old copy. Leaving the block undoes both settings, the inner one first.
    qm::test::ScopedEnv again("QM_LATER", "two");
    EXPECT_EQ(git_environment().get("QM_LATER"), "two");
  }
  EXPECT_FALSE(git_environment().get("QM_LATER"));

  EXPECT_EQ(git_program(git_environment()), (bin / "git").string());
  fs::remove(bin / "git");
  // With the script gone, the answer has to equal a new search through the rest of PATH, not the
  // path remembered from the line before.
  EXPECT_EQ(git_program(git_environment()), find_executable("git", "/usr/bin:/bin"));
  test::write_file(bin / "git", "#!/bin/sh\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  fs::path other = dir / "other";
  test::write_file(other / "git", "#!/bin/sh\n");
  fs::permissions(other / "git", fs::perms::owner_all);
  // bin/git is still there and still runnable; what changes is that another directory now comes
  // first.
  qm::test::ScopedEnv moved("PATH", other.string() + ":" + bin.string());
  EXPECT_EQ(git_program(git_environment()), (other / "git").string());
  // The file still exists but can no longer be executed, so the search has to pass over it to the
  // next directory on PATH.
  fs::permissions(other / "git", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(git_program(git_environment()), (bin / "git").string());
}

TEST_F(FakeGit, MissingGitIsASpawnFailure) {
  // This directory is never created, so PATH leads nowhere. The sentence ends with the system's
  // own text for a missing file.
  qm::test::ScopedEnv none("PATH", (dir / "empty").string());
  auto r = run_git(dir.path(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "git spawn failed: No such file or directory");
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {
using namespace std::chrono_literals;

// Files git opens itself, each a FIFO nobody writes: the run ends at its
// limit with the sentence, and another repository's runs go on meanwhile.
TEST(GitRunnerStall, AFifoGitOpensEndsTheRunAtItsLimitAndHoldsNoOtherRepository) {
  const GitLimits saved = git_limits();
  // Status neither reaches a remote nor runs hooks, so the 500 milliseconds hold even under the
  // operation lock; the 20 seconds are there to show a wrong choice.
  set_git_limits({.operation_timeout = 20s, .timeout = 500ms});
  test::TestRepo good;
  for (const char* where : {".gitignore", ".gitattributes", ".git/info/exclude"}) {
    test::TestRepo bad;
    fs::remove(bad.top / where);
    fs::create_directories((bad.top / where).parent_path());
    ASSERT_EQ(::mkfifo((bad.top / where).c_str(), 0600), 0);
    // An ASSERT that fails in here returns from the lambda only, so the join below is still
    // reached.
    std::thread stalled([&] {
      GitOperationLock lock(bad.top);
      auto r = run_git(bad.top, {"status", "--porcelain"});
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().message, "Git did not finish within 500 milliseconds and was stopped.") << where;
    });
    {
      // Locks belong to one repository each. Taking this one must not wait for the stalled thread,
      // which may be holding the lock of the other.
      GitOperationLock lock(good.top);
      EXPECT_TRUE(run_git(good.top, {"status", "--porcelain"})) << where;
    }
    // The thread uses bad and where by reference, and both end with this round, so it has to
    // finish first.
    stalled.join();
  }
  set_git_limits(saved);
}

// A remote on loopback that accepts and then sends nothing: fetch, pull and
// push end at the low-speed limit, long before their time limit, with git's
// sentence. A limit the user chose (configuration or environment) is theirs:
// it holds instead of ours.
TEST(GitRunnerStall, ASilentHttpRemoteEndsAtTheLowSpeedLimitAndTheUsersOwnLimitHolds) {
  // Reads and drops whatever git sends and never answers. The loop ends when git closes the
  // connection, because read then returns 0.
  qm::test::LoopbackListener silent([](int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  test::TestRepo repo;
  repo.git({"remote", "add", "origin", "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git"});
  const GitLimits saved = git_limits();
  // Both time limits are 40 seconds, so a run that ends within the 20 checked below was ended by
  // the two-second stall time or the user's own setting.
  set_git_limits({.operation_timeout = 40s, .timeout = 40s, .stall_time = 2s});
  // This file is rewritten or removed for each case and removed at the end, so HOME must be a
  // directory that belongs to the tests.
  const fs::path user_config = fs::path(::getenv("HOME")) / ".gitconfig";

  struct Case {
    const char* label;
    std::string user_config;  // the user's global settings
    std::vector<std::pair<std::string, std::string>> env;
    const char* sentence_end;
  };
  // The seconds in the sentence show whose limit acted: 2 is ours, 1 is the user's. Settings under
  // a URL count only when that URL matches the remote, so the 600 seconds for elsewhere.invalid
  // change nothing and ours still holds.
  const std::vector<Case> cases = {
      {"ours", "", {}, "the last 2 seconds"},
      {"the user's configuration", "[http]\n\tlowSpeedLimit = 1\n\tlowSpeedTime = 1\n", {}, "the last 1 seconds"},
      {"the user's configuration for this URL",
       "[http \"http://127.0.0.1:" + std::to_string(silent.port()) + "\"]\n\tlowSpeedTime = 1\n\tlowSpeedLimit = 1\n",
       {},
       "the last 1 seconds"},
      {"the user's configuration for another URL", "[http \"http://elsewhere.invalid\"]\n\tlowSpeedTime = 600\n", {},
       "the last 2 seconds"},
      {"the user's environment", "", {{"GIT_HTTP_LOW_SPEED_LIMIT", "1"}, {"GIT_HTTP_LOW_SPEED_TIME", "1"}},
       "the last 1 seconds"},
  };
  for (const auto& c : cases) {
    if (c.user_config.empty()) fs::remove(user_config);
    else test::write_file(user_config, c.user_config);
    // Made anew for each case, so the variables of one case are gone before the next begins.
    std::vector<std::unique_ptr<qm::test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<qm::test::ScopedEnv>(name, value));
    // Every kind of run with our limit; one for each limit of the user's.
    std::vector<std::vector<std::string>> runs = {{"fetch", "origin"}};
    // Comparing addresses picks out the first case. It works because c is a reference into the
    // vector; a copy would never match.
    if (&c == &cases.front()) runs.insert(runs.end(), {{"pull", "origin", "main"}, {"push", "origin", "main"}});
    for (const auto& args : runs) {
      GitOperationLock lock(repo.top);
      const auto start = std::chrono::steady_clock::now();
      auto run = run_git(repo.top, args);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(run) << c.label << ": " << args[0];
      EXPECT_NE(run.error().message.find("Operation too slow"), std::string::npos) << c.label << ": " << run.error().message;
      EXPECT_NE(run.error().message.find(c.sentence_end), std::string::npos) << c.label << ": " << run.error().message;
      EXPECT_LT(took, 20s) << c.label << ": " << args[0];
    }
  }
  fs::remove(user_config);
  set_git_limits(saved);
}


// A silent remote over git:// or ssh, and one that sends slowly. Over git://
// (where git's own programs wait alone) the run ends once nothing has moved
// for the stall time; ssh, started with its connection and keep-alive limits
// unless the user has an ssh command of their own, gives up by itself; a remote
// that keeps sending, however slowly, is not cut off; and a program of the
// user's that waits silently is left to its time limit, since a person may be
// answering it. The ssh here is the real client behind a wrapper on PATH that
// writes down its arguments and keeps it from the machine's ssh configuration.
TEST(GitRunnerStall, ASilentGitOrSshRemoteEndsWithinItsBoundUnlessTheUsersOwnProgramWaits) {
  qm::test::LoopbackListener silent([](int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  // The start of a reference line, one byte every 300 ms for three seconds, then the end.
  qm::test::LoopbackListener slow([](int fd) {
    // A git packet line starts with its whole length in four hex digits: 003f is 63, the four
    // digits plus 59 letters. Ten bytes leave it unfinished, so git keeps waiting for more. Each
    // gap of 300 milliseconds is far below the stall time of 2 seconds, although the sending as a
    // whole takes longer than that.
    const std::string line = "003f" + std::string(59, 'a');
    for (size_t i = 0; i < 10; ++i) {
      if (::write(fd, line.data() + i, 1) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const std::string silent_port = std::to_string(silent.port());
  TempDir tools;
  const fs::path argv_log = tools / "ssh-argv";
  // With BatchMode ssh fails where it would otherwise stop to ask a question, such as whether to
  // accept a host key.
  test::write_file(tools / "ssh_config", "UserKnownHostsFile " + (tools / "known_hosts").string() +
                                            "\nGlobalKnownHostsFile " + (tools / "known_hosts").string() +
                                            "\nBatchMode yes\n");
  // The wrapper logs one argument per line, so a check can look for a complete option. It writes
  // the log before exec, so the log is there even if ssh is stopped later. The real client is
  // called by its full path, since a plain "ssh" would find this wrapper again.
  test::write_file(tools / "bin/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_log.string() +
                                         "'\nexec /usr/bin/ssh -F '" + (tools / "ssh_config").string() + "' \"$@\"\n");
  // A program of the user's that waits without a word, as a dialog would.
  test::write_file(tools / "waiting-ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_log.string() + "'\nexec sleep 30\n");
  fs::permissions(tools / "bin/ssh", fs::perms::owner_all);
  fs::permissions(tools / "waiting-ssh", fs::perms::owner_all);
  const char* old_path = ::getenv("PATH");
  qm::test::ScopedEnv path("PATH", (tools / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  // A local remote whose git stalls on a FIFO.
  TempDir stalled_remote;
  test::git_in(stalled_remote.path(), {"init", "-q", "--bare"});
  // Git reads packed-refs to list its references. The git serving this repository blocks on
  // opening the FIFO, and the fetching side gets nothing. The old file, if there is one, must go
  // before mkfifo can use the name.
  fs::remove(stalled_remote / "packed-refs");
  ASSERT_EQ(::mkfifo((stalled_remote / "packed-refs").c_str(), 0600), 0);
  test::TestRepo repo;
  repo.git({"remote", "add", "origin", "git://127.0.0.1:" + silent_port + "/r.git"});
  const GitLimits saved = git_limits();
  const fs::path user_config = fs::path(::getenv("HOME")) / ".gitconfig";
  // The 2 seconds here must equal the stall_time set for each case below, or the expected sentence
  // will not match.
  const std::string stall = stall_sentence(std::chrono::seconds(2));
  struct Case {
    const char* label;
    std::string url;
    std::string user_config;
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::seconds operation_timeout;
    std::string sentence;       // a part of the failure's sentence
    bool our_ssh_options;       // whether ssh was started with our limits
    std::chrono::seconds under;  // the run ends before this
  };
  // "banner exchange" is from ssh's own timeout message, so those runs were ended by ssh and not
  // by the runner. In the last case the program stays silent for the whole 4 seconds, twice the
  // stall time, and still has to reach the time limit.
  const std::vector<Case> cases = {
      {"git://", "git://127.0.0.1:" + silent_port + "/r.git", "", {}, 40s, stall, false, 20s},
      {"ssh, ours", "ssh://git@127.0.0.1:" + silent_port + "/r.git", "", {}, 40s, "banner exchange", true, 20s},
      {"ssh, the user's environment", "ssh://git@127.0.0.1:" + silent_port + "/r.git", "",
       {{"GIT_SSH_COMMAND", "ssh -o ConnectTimeout=1"}}, 40s, "banner exchange", false, 20s},
      {"ssh, the user's configuration", "ssh://git@127.0.0.1:" + silent_port + "/r.git",
       "[core]\n\tsshCommand = ssh -o ConnectTimeout=1\n", {}, 40s, "banner exchange", false, 20s},
      {"a local remote that stalls", stalled_remote.path().string(), "", {}, 40s, stall, false, 20s},
      {"git://, a remote that sends slowly", "git://127.0.0.1:" + std::to_string(slow.port()) + "/r.git", "", {}, 40s,
       "", false, 20s},
      {"ssh, the user's own program waits", "ssh://git@127.0.0.1:" + silent_port + "/r.git", "",
       {{"GIT_SSH", (tools / "waiting-ssh").string()}}, 4s, timeout_sentence(4s), false, 20s},
  };
  for (const auto& c : cases) {
    set_git_limits({.operation_timeout = c.operation_timeout, .timeout = 40s, .stall_time = 2s});
    if (c.user_config.empty()) fs::remove(user_config);
    else test::write_file(user_config, c.user_config);
    std::vector<std::unique_ptr<qm::test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<qm::test::ScopedEnv>(name, value));
    // Needs the remote to exist already, which is why origin was added with a first address above.
    repo.git({"remote", "set-url", "origin", c.url});
    std::vector<std::vector<std::string>> runs = {{"fetch", "origin"}};
    if (&c == &cases.front())
      runs.insert(runs.end(), {{"pull", "origin", "main"}, {"push", "origin", "main"}});
    for (const auto& args : runs) {
      // Removes the arguments of the run before, so that a run which never starts ssh is not
      // judged by an old log.
      fs::remove(argv_log);
      // Holding the lock makes operation_timeout the limit that counts: 4 seconds in the last
      // case, where the plain timeout would be 40.
      GitOperationLock lock(repo.top);
      const auto start = std::chrono::steady_clock::now();
      auto run = run_git(repo.top, args);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(run) << c.label << ": " << args[0];
      const std::string& said = run.error().message;
      EXPECT_NE(said.find(c.sentence), std::string::npos) << c.label << ": " << args[0] << ": " << said;
      // Runs that should end in another way must not blame a stall. For the slow remote this is
      // the real test, because its expected sentence is empty and an empty text is found in any
      // message.
      if (c.sentence != stall) EXPECT_EQ(said.find(stall), std::string::npos) << c.label << ": " << said;
      EXPECT_LT(took, c.under) << c.label << ": " << args[0];
      if (c.url.starts_with("ssh")) {
        const std::string argv = fs::exists(argv_log) ? qm::test::read_text(argv_log) : std::string();
        // The line feed closes the value, so "=1" is not found inside "=10". From the stall time
        // of 2 seconds our options are ServerAliveInterval=1 and ConnectTimeout=2. The user's
        // commands carry ConnectTimeout=1 or nothing, so neither search may succeed there.
        EXPECT_EQ(argv.find("ServerAliveInterval=1\n") != std::string::npos, c.our_ssh_options) << c.label << ": " << argv;
        EXPECT_EQ(argv.find("ConnectTimeout=2\n") != std::string::npos, c.our_ssh_options) << c.label << ": " << argv;
      }
    }
  }
  fs::remove(user_config);
  set_git_limits(saved);
}

}  // namespace
}  // namespace qm::git
