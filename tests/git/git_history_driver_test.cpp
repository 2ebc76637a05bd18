// Branches, remotes and sync, the log, commit details and history actions
// through the real start-up (quillmere-driver): a bare "origin" and two clones
// in temporary folders, and a "git" first on PATH that logs every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "git_test_support.h"
#include "support/driver_client.h"

namespace qm::git {
namespace {
using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::ojson;

using qm::test::err;
using qm::test::ok;
using namespace std::string_literals;

// Times are nanoseconds since the epoch, as the wrapper's `date +%s%N` prints them. After parsing,
// args[0] is the git subcommand, which is what the lookups below compare.
struct RunRecord {
  long long start = 0, end = 0;
  std::vector<std::string> args;  // after "-C <folder>" and the leading "-c" pairs
};

// Logs each run as "<start> <end>" and its arguments, separated by U+001F.
struct LoggedGit {
  // Members are built in the order they are declared. The log path needs dir, and the script text
  // below needs the log path, so these three must stay in this order.
  test::TempDir dir;
  fs::path log = dir / "runs.log";
  // The exit code is saved before the logging commands, which would overwrite $?, and is passed on
  // so that the caller sees git's own result. printf repeats its format for each argument, so a
  // separator stands before every one and the two times form field 0. A line is written after git
  // ends, which puts the log in order of finish, not of start.
  test::WrappedGit wrapped{R"sh(start=$(date +%s%N)
")sh" + test::real_git() + R"sh(" "$@"
rc=$?
{ printf '%s %s' "$start" "$(date +%s%N)"; printf '\037%s' "$@"; printf '\n'; } >> ")sh" + log.string() + R"sh("
exit $rc)sh"};

  // Every run but the configuration checks'.
  std::vector<RunRecord> runs() const {
    // The log is read again on each call, so a count taken later includes the newer runs. Before
    // the first run there is no log file, the first getline fails and the list is empty.
    std::vector<RunRecord> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      RunRecord r;
      std::vector<std::string> fields;
      size_t pos = 0;
      // Splits on the separator and keeps the piece after the last one. An empty argument stays as
      // an empty field, so positions still match the command line.
      while (true) {
        size_t sep = line.find('\x1f', pos);
        fields.push_back(line.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) break;
        pos = sep + 1;
      }
      std::sscanf(fields[0].c_str(), "%lld %lld", &r.start, &r.end);
      // Field 0 holds the times, field 1 "-C" and field 2 the folder. With "-C /x -c k=v log
      // --all", i starts at 3, steps over one "-c" pair to 5, and args becomes {"log", "--all"}.
      size_t i = 3;  // past "-C" and the folder
      while (i + 1 < fields.size() && fields[i] == "-c") i += 2;
      // Tests compare exact run counts, such as "runs + 1". Counting configuration runs would make
      // those sums depend on how often the configuration is looked up.
      if (i < fields.size() && fields[i] == "config") continue;
      r.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end());
      out.push_back(std::move(r));
    }
    return out;
  }
  size_t count() const { return runs().size(); }
  // Each match overwrites the one before, so the result is the last finished run of that
  // subcommand. If there was none the vector is empty; check the size before indexing when that is
  // possible.
  std::vector<std::string> last_with(const std::string& sub) const {
    std::vector<std::string> found;
    for (const auto& r : runs())
      if (!r.args.empty() && r.args[0] == sub) found = r.args;
    return found;
  }
};

// A bare "origin" with one commit on main and two clones of it.
struct Remotes {
  test::TempDir dir;
  fs::path origin = dir / "origin.git";
  fs::path a = dir / "a";
  fs::path b = dir / "b";
  // The identity is set before the first commit, which needs an author. Clone a is made while
  // origin is still empty, and its push creates main there. Clone b comes last, so it starts with
  // that commit checked out and main tracking origin/main.
  Remotes() {
    test::use_test_identity();
    test::git_in(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    test::git_in(dir.path(), {"clone", "-q", origin.string(), a.string()});
    commit(a, "README.md", "hello\n", "first");
    test::git_in(a, {"push", "-q", "origin", "main"});
    test::git_in(dir.path(), {"clone", "-q", origin.string(), b.string()});
  }
  // Returns the full hash of the new commit. The text must differ from what is committed already,
  // since git refuses a commit without changes and the helper passes no option to allow one.
  static std::string commit(const fs::path& repo, const std::string& file, const std::string& text,
                            const std::string& message) {
    test::write_file(repo / file, text);
    test::git_in(repo, {"add", "--", file});
    test::git_in(repo, {"commit", "-q", "-m", message});
    return head(repo);
  }
  // Cuts the newline that rev-parse prints, so hashes can be compared directly. It also works in
  // the bare origin when a branch name is given as rev.
  static std::string head(const fs::path& repo, const std::string& rev = "HEAD") {
    std::string h = test::git_in(repo, {"rev-parse", rev});
    return h.substr(0, h.find('\n'));
  }
};

// Generous: a call may make a dozen git runs on a loaded machine.
ojson call(DriverClient& driver, const std::string& cmd, const ojson& args) {
  return driver.call(cmd, args, "main", std::chrono::seconds(60));
}

ojson root_of(const fs::path& p) { return {{"root", p.string()}}; }
// args is taken by value, so the shared base object, such as the root of a clone, stays unchanged
// between calls. A key present in both takes its value from more.
ojson with(ojson args, const ojson& more) {
  for (auto& [k, v] : more.items()) args[k] = v;
  return args;
}

TEST(GitHistoryDriver, BranchesAndSwitching) {
  Remotes r;
  // After these steps b knows origin/feature but has no local feature branch. The first switch
  // below needs that state to show that a tracking branch is created.
  test::git_in(r.a, {"switch", "-q", "-c", "feature"});
  Remotes::commit(r.a, "f.txt", "f\n", "feature work");
  test::git_in(r.a, {"push", "-q", "origin", "feature"});
  test::git_in(r.b, {"fetch", "-q"});
  // Created before the driver starts, so that the driver's first git run already goes through the
  // logging wrapper.
  LoggedGit logged;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson b = root_of(r.b);

  EXPECT_EQ(ok(call(driver, "git_branch", b)), "main");
  // Local branches come first, then remote ones. The clone also holds the symbolic ref
  // origin/HEAD, which the answer leaves out.
  EXPECT_EQ(ok(call(driver, "git_branches", b)), ojson({"main", "origin/feature", "origin/main"}));

  // With create false, a remote branch name becomes a switch with --track, so git makes the local
  // branch "feature" and sets its upstream. The next checks confirm both the command line and the
  // result.
  EXPECT_EQ(ok(call(driver, "git_switch", with(b, {{"branch", "origin/feature"}, {"create", false}}))), nullptr);
  EXPECT_EQ(logged.last_with("switch"), (std::vector<std::string>{"switch", "--track", "origin/feature"}));
  EXPECT_EQ(ok(call(driver, "git_branch", b)), "feature");
  EXPECT_EQ(test::git_in(r.b, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
  EXPECT_EQ(ok(call(driver, "git_switch", with(b, {{"branch", "main"}, {"create", false}}))), nullptr);
  EXPECT_EQ(ok(call(driver, "git_switch", with(b, {{"branch", "topic/new"}, {"create", true}}))), nullptr);
  EXPECT_EQ(ok(call(driver, "git_branch", b)), "topic/new");

  // A name that starts with a dash would be read by git switch as an option. The unchanged count
  // shows that such names and the empty one are refused before git is started.
  const size_t before = logged.count();
  for (const char* option : {"-b", "--force", ""})
    EXPECT_EQ(err(call(driver, "git_switch", with(b, {{"branch", option}, {"create", false}}))), "Invalid branch name");
  EXPECT_EQ(logged.count(), before);
  EXPECT_EQ(err(call(driver, "git_switch", with(b, {{"branch", "a..b"}, {"create", true}}))),
            "'a..b' is not a valid branch name");
  EXPECT_EQ(err(call(driver, "git_switch", with(b, {{"branch", "main"}}))),
            "command git_switch missing required key create");

  // Detached: the branch is "HEAD", the list unchanged, and the upstream state
  // is answered after one run.
  test::git_in(r.b, {"switch", "-q", "--detach", "main"});
  EXPECT_EQ(ok(call(driver, "git_branch", b)), "HEAD");
  EXPECT_EQ(ok(call(driver, "git_branches", b)), ojson({"feature", "main", "topic/new", "origin/feature", "origin/main"}));
  const size_t runs = logged.count();
  // Without a branch there is no upstream to compare with, so both counts are zero and remote is
  // null. Comparing the dumped text also checks the order of the keys.
  EXPECT_EQ(ok(call(driver, "git_remote_status", b)).dump(), R"({"ahead":0,"behind":0,"remote":null,"upstream":false})");
  EXPECT_EQ(logged.count(), runs + 1);

  test::TempDir outside;
  EXPECT_EQ(err(call(driver, "git_branches", root_of(outside.path()))), "no-repo");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHistoryDriver, RemoteStatusAndEverySyncAction) {
  Remotes r;
  LoggedGit logged;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson a = root_of(r.a), b = root_of(r.b);
  // Without a remote the key is left out of the arguments. That differs from an empty string,
  // which is sent and refused below.
  auto sync = [&](const ojson& root, const std::string& action, std::optional<std::string> remote = std::nullopt) {
    ojson args = with(root, {{"action", action}});
    if (remote) args["remote"] = *remote;
    return call(driver, "git_sync", args);
  };

  EXPECT_EQ(ok(call(driver, "git_remotes", a)), ojson({"origin"}));
  // Two local commits, three fetched ones.
  Remotes::commit(r.a, "a1.txt", "1", "a1");
  Remotes::commit(r.a, "a2.txt", "2", "a2");
  for (int i = 0; i < 3; ++i) Remotes::commit(r.b, "b" + std::to_string(i) + ".txt", "b", "b" + std::to_string(i));
  EXPECT_EQ(ok(sync(b, "push")), nullptr);
  EXPECT_EQ(Remotes::head(r.origin, "main"), Remotes::head(r.b));
  EXPECT_EQ(ok(sync(a, "fetch")), nullptr);
  // Without a named remote the fetch covers all remotes. With one, as in the later fetch in b,
  // --all is gone and the name comes last.
  EXPECT_EQ(logged.last_with("fetch"), (std::vector<std::string>{"fetch", "--no-recurse-submodules", "--all", "--prune"}));
  EXPECT_EQ(ok(call(driver, "git_remote_status", a)).dump(), R"({"ahead":2,"behind":3,"remote":"origin","upstream":true})");

  // Refusals come before any other work, in the order of the checks.
  const size_t before = logged.count();
  EXPECT_EQ(err(sync(a, "fetch", "-origin")), "Choose a configured remote");
  EXPECT_EQ(logged.count(), before);
  EXPECT_EQ(err(sync(a, "Fetch")), "Unknown sync action");
  // Both the action and the remote are wrong here, and the answer is about the remote, so that
  // check comes first. The pull cases below name a configured remote to get past it and reach
  // their own refusal.
  EXPECT_EQ(err(sync(a, "Fetch", "nope")), "Choose a configured remote");
  EXPECT_EQ(err(sync(a, "fetch", "Origin")), "Choose a configured remote");
  EXPECT_EQ(err(sync(a, "fetch", "")), "Choose a configured remote");
  EXPECT_EQ(err(sync(a, "pull", "origin")), "Pull uses the current upstream");
  EXPECT_EQ(err(sync(a, "pull-rebase", "origin")), "Pull uses the current upstream");

  // Diverged: a fast-forward pull fails with git's sentence; a rebase pull works.
  EXPECT_EQ(err(sync(a, "pull")), "Not possible to fast-forward, aborting.");
  EXPECT_EQ(ok(sync(a, "pull-rebase")), nullptr);
  // The rebase put a1 and a2 on top of the three fetched commits, so a is still two ahead but no
  // longer behind.
  EXPECT_EQ(ok(call(driver, "git_remote_status", a)).dump(), R"({"ahead":2,"behind":0,"remote":"origin","upstream":true})");
  EXPECT_EQ(ok(sync(a, "push-upstream", "origin")), nullptr);
  EXPECT_EQ(Remotes::head(r.origin, "main"), Remotes::head(r.a));
  EXPECT_EQ(ok(sync(b, "fetch", "origin")), nullptr);
  EXPECT_EQ(logged.last_with("fetch"), (std::vector<std::string>{"fetch", "--no-recurse-submodules", "--prune", "origin"}));
  // b has no commits of its own beyond the old remote tip, so this pull can fast-forward, unlike
  // the one refused in a.
  EXPECT_EQ(ok(sync(b, "pull")), nullptr);
  EXPECT_EQ(Remotes::head(r.b), Remotes::head(r.a));

  // Publish a new branch, then push to it by name.
  test::git_in(r.b, {"switch", "-q", "-c", "topic"});
  // Without an upstream, ahead counts the whole history of the branch: the first commit, three
  // from b and two rebased from a make 6. It isn't a count of unpublished commits, since
  // origin/main holds all six already.
  EXPECT_EQ(ok(call(driver, "git_remote_status", b)).dump(), R"({"ahead":6,"behind":0,"remote":"origin","upstream":false})");
  EXPECT_EQ(err(sync(b, "push-upstream")), "No valid remote branch upstream");
  EXPECT_EQ(ok(sync(b, "publish", "origin")), nullptr);
  Remotes::commit(r.b, "t.txt", "t", "topic work");
  EXPECT_EQ(ok(sync(b, "push", "origin")), nullptr);
  EXPECT_EQ(logged.last_with("push"), (std::vector<std::string>{"push", "--no-recurse-submodules", "origin", "HEAD"}));
  EXPECT_EQ(Remotes::head(r.origin, "topic"), Remotes::head(r.b));

  // A second remote is not the upstream's; a local upstream is not a remote branch.
  test::TempDir backup;
  test::git_in(backup.path(), {"init", "-q", "--bare"});
  // topic has tracked origin since the publish. backup is a configured remote, so it passes the
  // first check and is refused for not being the upstream's remote.
  test::git_in(r.b, {"remote", "add", "backup", backup.path().string()});
  EXPECT_EQ(err(sync(b, "push-upstream", "backup")), "Push must target the current upstream remote");
  // Tracking a local branch makes git record "." as the remote. An upstream is set, but it names
  // no remote branch that could be pushed to.
  test::git_in(r.b, {"branch", "-q", "--track", "local-up", "main"});
  test::git_in(r.b, {"switch", "-q", "local-up"});
  EXPECT_EQ(err(sync(b, "push-upstream")), "No valid remote branch upstream");
  EXPECT_EQ(err(sync(b, "force-push")), "No valid remote branch upstream");
  // A configured remote that looks like an option must be refused too, and gets the same answer as
  // a missing upstream.
  test::git_in(r.b, {"config", "branch.local-up.remote", "-x"});
  EXPECT_EQ(err(sync(b, "push-upstream")), "No valid remote branch upstream");
  test::git_in(r.b, {"switch", "-q", "--detach"});
  EXPECT_EQ(err(sync(b, "force-push")), "git error");
  test::git_in(r.b, {"switch", "-q", "main"});

  // Force-push with a lease: a fresh lease replaces the remote branch; a stale one
  // (the remote moved since the fetch) fails and leaves it as it was.
  test::git_in(r.a, {"commit", "-q", "--amend", "-m", "rewritten"});
  EXPECT_EQ(ok(sync(a, "force-push")), nullptr);
  EXPECT_EQ(Remotes::head(r.origin, "main"), Remotes::head(r.a));
  const auto pushed = logged.last_with("push");
  // ASSERT stops the test here if the size is wrong, because the next lines read entries 2 and 4.
  // The lease names the full ref, and the source is a commit hash instead of HEAD.
  ASSERT_EQ(pushed.size(), 5u);
  EXPECT_EQ(pushed[2].rfind("--force-with-lease=refs/heads/main:", 0), 0u);
  EXPECT_EQ(pushed[4], Remotes::head(r.a) + ":refs/heads/main");

  test::git_in(r.b, {"fetch", "-q"});
  // b still has the commits that a rewrote, so it is reset to the new remote tip. Its next commit
  // then pushes as a plain fast-forward.
  test::git_in(r.b, {"reset", "-q", "--hard", "origin/main"});
  const std::string moved = Remotes::commit(r.b, "moved.txt", "m", "remote moved");
  test::git_in(r.b, {"push", "-q", "origin", "main"});
  // a has not fetched since b pushed, so its lease still expects the old tip. The forced push has
  // to fail, and origin must keep b's commit.
  test::git_in(r.a, {"commit", "-q", "--amend", "-m", "rewritten again"});
  EXPECT_NE(err(sync(a, "force-push")), "");
  EXPECT_EQ(Remotes::head(r.origin, "main"), moved);

  test::TempDir outside;
  EXPECT_EQ(err(sync(root_of(outside.path()), "fetch")), "no-repo");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHistoryDriver, LogAndFileDetails) {
  Remotes r;
  const std::string root_commit = Remotes::head(r.a);
  // Builds five commits: the first, one on side, two on main and the merge. The first commit is
  // the only one of them pushed, which is why origin/main appears on the last log entry.
  test::git_in(r.a, {"switch", "-q", "-c", "side"});
  Remotes::commit(r.a, "side.txt", "s\n", "side work");
  test::git_in(r.a, {"switch", "-q", "main"});
  // The name holds UTF-8 bytes beyond ASCII. Git quotes such paths in its output by default, so
  // the file details below can show that they arrive unquoted.
  Remotes::commit(r.a, "\xC3\xBCml\xC3\xA4ut.txt", "u\n", "non-ascii");
  Remotes::commit(r.a, "README.md", "hello again\n", "readme again");
  test::git_in(r.a, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  test::git_in(r.a, {"tag", "v1"});
  LoggedGit logged;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson a = root_of(r.a);

  // A page is capped at 300 entries, so 1000 is sent as -n300. An absent skip becomes 0.
  auto log = ok(call(driver, "git_log", with(a, {{"max", 1000}})));
  EXPECT_EQ(logged.last_with("log"),
            (std::vector<std::string>{"log", "--all", "--topo-order", "--decorate=short", "-n300", "--skip=0",
                                      "--pretty=format:%h%x1f%an%x1f%ar%x1f%s%x1f%p%x1f%D%x1f%ct%x1f%ae"}));
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["subject"], "merge side");
  EXPECT_EQ(log[0]["parents"].size(), 2u);
  EXPECT_EQ(log[0]["refs"], ojson({"HEAD -> main", "tag: v1"}));
  EXPECT_EQ(log[0]["email"], "test@example.invalid");
  EXPECT_GT(log[0]["at"].get<int64_t>(), 1600000000);
  EXPECT_EQ(log[4]["subject"], "first");
  EXPECT_EQ(log[4]["parents"], ojson::array());
  EXPECT_EQ(log[4]["refs"], ojson({"origin/main"}));
  // The log gives short hashes. Finding one at position 0 with rfind means that the full hash
  // starts with it.
  EXPECT_EQ(root_commit.rfind(log[4]["hash"].get<std::string>(), 0), 0u);

  auto page = ok(call(driver, "git_log", with(a, {{"max", 2}, {"skip", 600}})));
  EXPECT_EQ(page, ojson::array());
  // Entries 4 and 5 are the page size and the skip, after log, --all, --topo-order and --decorate.
  // The large skip is passed on unchanged and, being past the end of the history, gives an empty
  // page.
  EXPECT_EQ(logged.last_with("log")[4], "-n2");
  EXPECT_EQ(logged.last_with("log")[5], "--skip=600");
  // Zero for max selects the default of 100 and null for skip acts as 0. A negative max is refused
  // as a bad argument instead of being replaced.
  EXPECT_EQ(ok(call(driver, "git_log", with(a, {{"max", 0}, {"skip", nullptr}}))).size(), 5u);
  EXPECT_EQ(logged.last_with("log")[4], "-n100");
  EXPECT_EQ(err(call(driver, "git_log", with(a, {{"max", -1}}))).find("invalid args `max` for command `git_log`"), 0u);

  // One run each time ("--all" holds HEAD): an unborn branch beside other refs
  // shows their history, and a repository without commits an empty list.
  test::git_in(r.a, {"switch", "-q", "--orphan", "fresh"});
  size_t logs = logged.runs().size();
  auto unborn = ok(call(driver, "git_log", with(a, {{"max", 10}})));
  EXPECT_EQ(unborn.size(), 5u);
  EXPECT_EQ(logged.runs().size(), logs + 1);
  test::TestRepo empty(false);
  logs = logged.runs().size();
  EXPECT_EQ(ok(call(driver, "git_log", with(root_of(empty.top), {{"max", 10}}))), ojson::array());
  auto empty_runs = logged.runs();
  ASSERT_EQ(empty_runs.size(), logs + 1);
  EXPECT_EQ(empty_runs.back().args[0], "log");
  // File details treat a repository without commits differently from the log: git's fatal message
  // comes back as an error, not as an empty list.
  EXPECT_EQ(err(call(driver, "git_file_details", root_of(empty.top))).rfind("fatal: ", 0), 0u);
  test::git_in(r.a, {"switch", "-q", "main"});

  // Each path once, with the newest commit that named it; names unquoted.
  auto details = ok(call(driver, "git_file_details", a));
  // Looking up each path before storing it catches a path listed twice. The map then shows which
  // commit won: README.md was changed by two commits and must carry the later subject, and
  // side.txt belongs to "side work", not to the merge.
  std::map<std::string, std::string> newest;
  for (const auto& d : details) {
    EXPECT_EQ(newest.count(d["path"]), 0u) << d.dump();
    newest[d["path"]] = d["subject"];
  }
  EXPECT_EQ(newest, (std::map<std::string, std::string>{{"README.md", "readme again"},
                                                        {"side.txt", "side work"},
                                                        {"\xC3\xBCml\xC3\xA4ut.txt", "non-ascii"}}));

  // Read-only commands sent together: their runs still never overlap.
  const std::vector<std::pair<std::string, ojson>> reads = {
      {"git_log", with(a, {{"max", 50}})}, {"git_file_details", a},   {"git_branches", a},
      {"git_remote_status", a},          {"git_remotes", a},        {"git_pending_operation", a},
      {"git_commit_details", with(a, {{"hash", root_commit}})}};
  // Sends all requests without waiting for an answer, so that they are pending together. Calling
  // them one by one would keep the runs apart anyway and prove nothing.
  for (size_t i = 0; i < reads.size(); ++i)
    driver.send_line(ojson({{"id", 100 + i}, {"cmd", reads[i].first}, {"args", reads[i].second}, {"window", "main"}}).dump());
  for (size_t i = 0; i < reads.size(); ++i) {
    auto answer = driver.wait_for([&](const ojson& l) { return l.contains("id") && l["id"] == 100 + i; },
                                  std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    ok(*answer);
  }
  auto runs = logged.runs();
  // Log lines stand in order of finish, so they are sorted by start first. If each run starts no
  // earlier than its predecessor ended, no two runs overlap, and comparing neighbours is enough.
  std::sort(runs.begin(), runs.end(), [](const RunRecord& x, const RunRecord& y) { return x.start < y.start; });
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].start, runs[i - 1].end) << "runs overlap";
  EXPECT_EQ(driver.finish(), 0);
}

// The log's answer line is the bytes of the page built as values and written
// by the JSON library, from the same git output: names and subjects with
// quotes, backslashes, control characters, a unit separator, bytes that are
// not UTF-8 (git answers them re-encoded as Latin-1) and characters beyond
// ASCII; and an empty repository.
TEST(GitHistoryDriver, TheLogAnswersTheBytesOfItsValueForTrickyCommits) {
  // Dates long past, so the relative time git writes is the same in both runs.
  qm::test::ScopedEnv author_date("GIT_AUTHOR_DATE", "@1000000000 +0000");
  qm::test::ScopedEnv committer_date("GIT_COMMITTER_DATE", "@1000000000 +0000");
  test::TestRepo repo;
  // Each pair is an author name and a message. The third subject contains the same byte that
  // separates the fields of the log format, so it also tests how a line with one separator too
  // many is split.
  const std::vector<std::pair<std::string, std::string>> commits = {
      {"Zo\xC3\xAB \"Q\" \\ O'Brien", "a \"quoted\" \\path\\ and\ttab"},
      {"bad \xff\xfe name", "not UTF-8: \xff\xfe, cut \xe2\x82, overlong \xc0\xaf"},
      {"ctl\x01", "\x01\x02\x1b[31mred\x1b[0m\x7f unit\x1fseparator \xE2\x80\xA8 \xF0\x9F\x98\x80"},
  };
  for (size_t i = 0; i < commits.size(); ++i) {
    // The changing number gives each commit something to record. The message goes through a file
    // with verbatim cleanup, so git doesn't tidy its bytes, and that file is never added. The
    // author variable is scoped to one pass of the loop.
    repo.write("f.txt", std::to_string(i) + "\n");
    repo.git({"add", "f.txt"});
    repo.write("message.txt", commits[i].second + "\n");
    qm::test::ScopedEnv author("GIT_AUTHOR_NAME", commits[i].first);
    repo.git({"commit", "-q", "--cleanup=verbatim", "-F", "message.txt"});
  }
  // HEAD~2 is the first of the three commits. The tag puts characters beyond ASCII into the refs
  // field as well.
  repo.git({"tag", "t\xC3\xA4g-\xE2\x82\xAC", "HEAD~2"});
  test::TestRepo empty(false);

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  for (const fs::path& top : {repo.top, empty.top}) {
    // These arguments must match what the driver runs for max 100 and no skip. A change to the
    // driver's log format has to be made here too, or the two pages will differ.
    const std::vector<std::string> args = {"log", "--all", "--topo-order", "--decorate=short", "-n100", "--skip=0",
                                           "--pretty=format:%h%x1f%an%x1f%ar%x1f%s%x1f%p%x1f%D%x1f%ct%x1f%ae"};
    auto bare = run_process({.program = test::real_git(), .args = git_command_line(top, args), .env = git_environment()});
    ASSERT_TRUE(bare && bare->status.success());
    const std::string page = test::log_page_as_value(bare->out);
    auto answer = call(driver, "git_log", with(root_of(top), {{"max", 100}}));
    ok(answer);
    // The comma is part of the prefix, so the answer with id 1 isn't confused with one whose id is
    // 12. The raw line is compared because parsing it would hide differences in escaping.
    const std::string head = "{\"id\":" + answer["id"].dump() + ",";
    std::optional<std::string> line;
    for (const auto& l : driver.raw_lines())
      if (l.starts_with(head)) line = l;
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, head + "\"ok\":" + page + "}");
    // Equal text alone could mean that both sides lost the same data. These checks make sure that
    // the difficult parts did reach the page.
    if (top == empty.top) EXPECT_EQ(page, "[]");
    else
      for (const std::string& part : {"\\u001b[31mred"s, "not UTF-8: "s, "\\\"Q\\\" \\\\"s, "t\xC3\xA4g-\xE2\x82\xAC"s})
        EXPECT_NE(page.find(part), std::string::npos) << part << " in " << page;
  }
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHistoryDriver, CommitDetailsAndDiffs) {
  test::TestRepo repo;
  // Twenty unchanged lines let git recognise the move as a rename with full similarity, reported
  // as R100 with no lines added or removed.
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  repo.write("old.txt", body);
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "add old"});
  repo.git({"mv", "old.txt", "new.txt"});
  // The length is given because the first byte is zero and would end a plain C string: three
  // control bytes and six letters make 9. The zero byte makes git treat the file as binary, so its
  // line counts are null, not 0.
  repo.write("image.bin", std::string("\0\1\2binary", 9));
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "rename and binary\n\nbody text\n\n\n"});
  // Nothing contacts this remote. Its SSH form is needed for the web link to the commit that the
  // details return.
  repo.git({"remote", "add", "origin", "git@github.com:o/r.git"});
  const std::string full = Remotes::head(repo.top);
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson root = root_of(repo.top);

  auto d = ok(call(driver, "git_commit_details", with(root, {{"hash", full.substr(0, 7)}})));
  EXPECT_EQ(d["hash"], full);
  EXPECT_EQ(d["author"], "Test Person");
  EXPECT_EQ(d["message"], "rename and binary\n\nbody text");
  EXPECT_EQ(d["refs"], ojson({"HEAD -> main"}));
  EXPECT_EQ(d["files"].dump(),
            R"([{"path":"image.bin","oldPath":null,"status":"A","added":null,"removed":null},)"
            R"({"path":"new.txt","oldPath":"old.txt","status":"R100","added":0,"removed":0}])");
  EXPECT_EQ(d["parents"].size(), 1u);
  EXPECT_EQ(d["githubUrl"], "https://github.com/o/r/commit/" + full);
  // A commit without parents has nothing to be compared with, so its files must be listed as
  // added. The cut at 40 characters drops the newline after the hash.
  const std::string root_commit = repo.git({"rev-list", "--max-parents=0", "HEAD"}).substr(0, 40);
  auto first = ok(call(driver, "git_commit_details", with(root, {{"hash", root_commit}})));
  EXPECT_EQ(first["parents"], ojson::array());
  EXPECT_EQ(first["files"][0]["status"], "A");

  // One value isn't hexadecimal. The other is, but has one digit more than the 64 of a SHA-256
  // hash. The value tried after the loop is well formed but names no commit, so it fails later,
  // with a different error.
  for (const std::string& bad : {std::string("xyz"), std::string(65, 'a')}) {
    EXPECT_EQ(err(call(driver, "git_commit_details", with(root, {{"hash", bad}}))), "Invalid commit hash");
    EXPECT_EQ(err(call(driver, "git_commit_diff", with(root, {{"hash", bad}, {"path", "new.txt"}}))), "Invalid commit hash");
  }
  EXPECT_NE(err(call(driver, "git_commit_details", with(root, {{"hash", "abcdef12"}}))), "");

  // A renamed file is identified by both of its names. Leaving out the old name or giving a wrong
  // one is refused, and the correct pair returns a patch with the rename lines.
  EXPECT_EQ(err(call(driver, "git_commit_diff", with(root, {{"hash", full}, {"path", "new.txt"}}))),
            "File is not part of this commit");
  EXPECT_EQ(err(call(driver, "git_commit_diff", with(root, {{"hash", full}, {"path", "new.txt"}, {"oldPath", "x"}}))),
            "File is not part of this commit");
  auto patch = ok(call(driver, "git_commit_diff", with(root, {{"hash", full}, {"path", "new.txt"}, {"oldPath", "old.txt"}})))
                   .get<std::string>();
  EXPECT_NE(patch.find("rename from old.txt\nrename to new.txt"), std::string::npos) << patch;
  EXPECT_EQ(err(call(driver, "git_commit_diff", with(root, {{"hash", full}, {"path", "../etc/passwd"}, {"oldPath", nullptr}}))),
            "File is not part of this commit");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHistoryDriver, CherryPickConflictContinueAndCleanTreeRule) {
  test::TestRepo repo;
  // Both branches rewrite the same file from the same base, so picking the side commit onto main
  // is sure to conflict.
  repo.git({"switch", "-q", "-c", "side"});
  repo.write("README.md", "side\n");
  repo.git({"commit", "-q", "-am", "side change"});
  const std::string side = Remotes::head(repo.top);
  repo.git({"switch", "-q", "main"});
  repo.write("README.md", "main\n");
  repo.git({"commit", "-q", "-am", "main change"});
  const std::string main_change = Remotes::head(repo.top);
  LoggedGit logged;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson root = root_of(repo.top);
  auto action = [&](const std::string& name, std::optional<std::string> hash = std::nullopt) {
    ojson args = with(root, {{"action", name}});
    if (hash) args["hash"] = *hash;
    return call(driver, "git_commit_action", args);
  };

  EXPECT_EQ(ok(call(driver, "git_pending_operation", root)), nullptr);
  const size_t before = logged.count();
  // A missing hash is treated like a malformed one, and "-n" must not reach git as an option. None
  // of these four refusals starts a git run.
  EXPECT_EQ(err(action("cherry-pick")), "Invalid commit hash");
  EXPECT_EQ(err(action("revert", "xyz")), "Invalid commit hash");
  EXPECT_EQ(err(action("cherry-pick", "-n")), "Invalid commit hash");
  EXPECT_EQ(err(action("Cherry-pick", side)), "Unknown history action");
  EXPECT_EQ(logged.count(), before);

  // An untracked file alone is enough to count as a change. It is removed before the next step, so
  // that the error there comes from the unknown commit and not from this rule.
  repo.write("untracked.txt", "u");
  EXPECT_EQ(err(action("cherry-pick", side)), "Commit or stash your changes before changing history.");
  EXPECT_EQ(err(action("revert", main_change)), "Commit or stash your changes before changing history.");
  fs::remove(repo.top / "untracked.txt");
  EXPECT_NE(err(action("cherry-pick", "abcdef12")), "");

  // The conflict is reported as an error, but the pick stays in progress. The pending operation
  // must show that, because the user has to continue or abort it.
  EXPECT_NE(err(action("cherry-pick", side.substr(0, 8))), "");
  EXPECT_EQ(ok(call(driver, "git_pending_operation", root)), "cherry-pick");
  EXPECT_TRUE(fs::exists(repo.top / ".git/CHERRY_PICK_HEAD"));
  // Git won't continue while a path is unmerged, so the resolution is written and staged first.
  // Continuing needs no hash and must work with staged changes, so the clean tree rule can't apply
  // to it.
  repo.write("README.md", "resolved\n");
  repo.git({"add", "README.md"});
  EXPECT_EQ(ok(action("cherry-pick-continue")), nullptr);
  EXPECT_EQ(ok(call(driver, "git_pending_operation", root)), nullptr);
  EXPECT_FALSE(fs::exists(repo.top / ".git/CHERRY_PICK_HEAD"));
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "side change\n");

  const std::string picked = Remotes::head(repo.top);
  // The pick changed the file from "main" to "resolved", so reverting it restores "main".
  // --no-edit keeps git from opening an editor that nobody could close here.
  EXPECT_EQ(ok(action("revert", picked)), nullptr);
  EXPECT_EQ(logged.last_with("revert"), (std::vector<std::string>{"revert", "--no-edit", picked}));
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Revert \"side change\"\n");
  EXPECT_EQ(test::read_text(repo.top / "README.md"), "main\n");
  // The revert above finished, so there is nothing to abort and an error must come back.
  EXPECT_EQ(err(action("revert-abort")).empty(), false);

  test::TempDir outside;
  EXPECT_EQ(err(call(driver, "git_pending_operation", root_of(outside.path()))), "no-repo");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git
