// The git commands through the real start-up (quillmere-driver), on real
// repositories in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "git_test_support.h"
#include "support/driver_client.h"

namespace qm::git {
namespace {
using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::ojson;

using qm::test::err;
using qm::test::ok;
// Builds the expected files list. JSON arrays compare by position, so callers must give the files
// in the order the command answers them.
ojson entries(std::vector<std::pair<std::string, std::string>> files) {
  ojson out = ojson::array();
  for (auto& [path, code] : files) out.push_back({{"path", path}, {"code", code}});
  return out;
}

TEST(GitDriver, StatusAnswersTopRelativeUnquotedPaths) {
  test::TestRepo repo;
  repo.write("a.txt", "rename me\n");
  repo.write("sub/tracked.txt", "t\n");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "more"});
  // A staged rename is one entry with code "R " under the new name; the old name must not show up
  // as a second one.
  repo.git({"mv", "a.txt", "b.txt"});
  repo.write("with blank.txt", "x");
  repo.write("\xC3\xBCml\xC3\xA4ut.txt", "x");
  repo.write("quote\"d.txt", "x");
  // The files are made as one, two, three but expected as one, three, two: an untracked folder is
  // listed file by file, sorted by name.
  for (const char* f : {"one", "two", "three"}) repo.write(std::string("newdir/") + f, "x");

  DriverSandbox sandbox;
  // The sandbox is declared before the driver and so is destroyed after it, which keeps its
  // folders in place while the driver uses them.
  DriverClient driver(sandbox.options());
  // The root passed in is the folder sub, yet the expected paths start at the top of the
  // repository.
  auto status = ok(driver.call("git_status", {{"root", (repo.top / "sub").string()}}));
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["files"], entries({{"b.txt", "R "},
                                      {"newdir/one", "??"},
                                      {"newdir/three", "??"},
                                      {"newdir/two", "??"},
                                      {"quote\"d.txt", "??"},
                                      {"with blank.txt", "??"},
                                      {"\xC3\xBCml\xC3\xA4ut.txt", "??"}}));
  EXPECT_EQ(ok(driver.call("git_repo_root", {{"root", (repo.top / "sub").string()}})), repo.top.string());

  test::TempDir outside;
  // Comparing the dumped text also fixes the order of the keys, which a comparison of values might
  // not show as plainly.
  EXPECT_EQ(ok(driver.call("git_status", {{"root", outside.path().string()}})).dump(),
            R"({"files":[],"error":"no-repo"})");
  // Outside a repository this command answers null, while git_status reports "no-repo" in its
  // error field; neither is a failed call.
  EXPECT_EQ(ok(driver.call("git_repo_root", {{"root", outside.path().string()}})), nullptr);
  EXPECT_EQ(err(driver.call("git_status", ojson::object())), "command git_status missing required key root");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitDriver, RepositoryConfigRefusalsLiftWhenTheSettingGoes) {
  // Each entry is one key and a value for it, set alone in turn. They cover plain keys such as
  // core.pager as well as keys with a middle part, such as merge.mine.driver, because the two are
  // spelled differently in a config file.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"diff.external", "evil"},
      {"core.sshCommand", "evil"},
      {"core.gitProxy", "evil"},
      {"core.askPass", "evil"},
      {"core.alternateRefsCommand", "evil"},
      {"gpg.program", "evil"},
      {"gpg.ssh.program", "evil"},
      {"merge.mine.driver", "evil %A"},
      {"remote.origin.uploadpack", "evil"},
      {"remote.origin.receivepack", "evil"},
      {"protocol.allow", "always"},
      {"protocol.ext.allow", "user"},
      {"credential.helper", "!evil"},
      {"credential.https://example.invalid.helper", "/opt/evil"},
      {"gpg.ssh.defaultKeyCommand", "evil"},
      {"core.editor", "evil"},
      {"core.pager", "evil"},
      {"sequence.editor", "evil"},
      {"pager.log", "evil"},
      {"interactive.diffFilter", "evil"},
      {"difftool.mine.cmd", "evil"},
      {"mergetool.mine.path", "/opt/evil"},
      {"tar.tgz.command", "evil"},
      {"trailer.sign.command", "evil"},
      {"sendemail.toCmd", "evil"},
      {"sendemail.smtpServer", "/opt/evil"},
      {"remote.origin.vcs", "evil"},
      {"submodule.sub.update", "!evil"},
      {"imap.tunnel", "evil"},
  };
  test::TestRepo repo;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const ojson root = {{"root", repo.top.string()}};
  for (const auto& [key, value] : settings) {
    repo.git({"config", key, value});
    std::string printed = key;  // git prints section and variable in lower case
    size_t first = printed.find('.'), last = printed.rfind('.');
    // Lowers what lies before the first dot and after the last one, and keeps the middle part,
    // which git treats as case-sensitive. In gpg.ssh.defaultKeyCommand the dots are at 3 and 7,
    // giving gpg.ssh.defaultkeycommand; in core.sshCommand both are at 4.
    for (size_t i = 0; i < printed.size(); ++i)
      if (i < first || i > last) printed[i] = static_cast<char>(std::tolower(printed[i]));
    // The call itself succeeds; the refusal is in the error field of the status.
    auto refused = ok(driver.call("git_status", root));
    EXPECT_EQ(refused["error"], "Quillmere does not run Git in this folder: its repository config sets `" + printed +
                                    "`, which runs a command. Remove that setting, or use Git in a terminal if you "
                                    "trust this repository.")
        << key;
    repo.git({"config", "--unset", key});
    // The same driver must answer normally right after the unset, so a refusal may not be
    // remembered. It also leaves the repository clean for the next key.
    EXPECT_EQ(ok(driver.call("git_status", root))["error"], nullptr) << key;
  }
  // The same settings in the user's own configuration are trusted.
  std::string global;
  for (const auto& [key, value] : settings) {
    // Splits the key into the parts of a config file. For merge.mine.driver the dots are at 5 and
    // 10, so the section is merge, the middle part is the 4 characters "mine", and the text
    // becomes [merge "mine"] with driver = "evil %A" below it.
    size_t first = key.find('.'), last = key.rfind('.');
    std::string section = key.substr(0, first);
    std::string sub = first == last ? "" : " \"" + key.substr(first + 1, last - first - 1) + "\"";
    global += "[" + section + sub + "]\n\t" + key.substr(last + 1) + " = \"" + value + "\"\n";
  }
  // All the keys are present at once here, so a single one being refused in the user's file would
  // fail the check.
  test::write_file(sandbox.home / ".gitconfig", global);
  EXPECT_EQ(ok(driver.call("git_status", root))["error"], nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

// One git run as logged by the wrapper script in the next test. The times are in nanoseconds; the
// session and process ids stay text, since they are only compared with each other.
struct GitRun {
  long long start = 0, end = 0;
  std::string sid, pid;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
};

// Reads one log file per run: a first line with four fields, environment lines up to "--args--",
// then one argument per line. Directory order is not defined, so the caller has to sort the runs.
std::vector<GitRun> read_runs(const fs::path& log_dir) {
  std::vector<GitRun> runs;
  for (const auto& entry : fs::directory_iterator(log_dir)) {
    std::ifstream in(entry.path());
    GitRun r;
    std::string line;
    in >> r.start >> r.end >> r.sid >> r.pid;
    // The >> reads stop before the newline, so this finishes the first line.
    std::getline(in, line);
    while (std::getline(in, line) && line != "--args--") {
      auto eq = line.find('=');
      // Splits at the first '=' only, because a value may contain more of them.
      if (eq != std::string::npos) r.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    while (std::getline(in, line)) r.args.push_back(line);
    runs.push_back(std::move(r));
  }
  return runs;
}

// Puts a logging script in the place of git, sends a burst of calls and then judges the logged
// runs: their times, session, environment and arguments.
TEST(GitDriver, RunsNeverOverlapAndEachHasThePrefixEnvironmentAndSession) {
  test::TestRepo repo;
  repo.write("README.md", "changed\n");
  test::TempDir logs;
  // The script notes the time, runs the real git with the same arguments and passes on its exit
  // code, so callers see no difference. Its log is named after its own process id, which keeps
  // runs apart, and field 6 of /proc/<pid>/stat is the session id.
  test::WrappedGit logging(R"(start=$(date +%s%N)
")" + test::real_git() + R"(" "$@"
rc=$?
end=$(date +%s%N)
log=")" + logs.path().string() + R"(/$$"
{ echo "$start $end $(cut -d' ' -f6 /proc/$$/stat) $$"; env | grep -E '^(GIT_|LC_ALL=|LANGUAGE=)'; echo --args--; printf '%s\n' "$@"; } > "$log"
exit $rc)");

  DriverSandbox sandbox;
  // These variables would send git to a repository that does not exist or change its language.
  // They are set for the driver itself, so the checks below show that it does not hand them on.
  DriverClient driver(sandbox.options({{"GIT_DIR", "/nowhere/.git"}, {"GIT_WORK_TREE", "/nowhere"},
                                       {"GIT_INDEX_FILE", "/nowhere/index"}, {"LANGUAGE", "de"}}));
  const int kCalls = 12;
  // Sends all 12 requests without waiting for an answer, so that they compete: even i asks for the
  // status, odd i for a diff. A loop with driver.call would wait each time and could not show an
  // overlap.
  for (int i = 0; i < kCalls; ++i) {
    ojson msg = {{"id", i + 1},
                 {"cmd", i % 2 ? "git_diff" : "git_status"},
                 {"args", i % 2 ? ojson{{"root", repo.top.string()}, {"path", "README.md"}, {"kind", "unstaged"}}
                                : ojson{{"root", repo.top.string()}}},
                 {"window", "main"}};
    driver.send_line(msg.dump());
  }
  for (int i = 0; i < kCalls; ++i) {
    // Answers are picked by id, so they may arrive in any order, and lines without an id are
    // passed over.
    auto answer = driver.wait_for([&](const ojson& l) { return l.contains("id") && l["id"] == i + 1; },
                                  std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    auto value = ok(*answer);
    if (i % 2) EXPECT_NE(value.get<std::string>().find("+changed"), std::string::npos);
    else EXPECT_EQ(value["files"], entries({{"README.md", " M"}}));
  }
  EXPECT_EQ(driver.finish(), 0);

  auto runs = read_runs(logs.path());
  // At least one run per call is needed before the details are worth checking; the config reads
  // come on top.
  ASSERT_GE(runs.size(), static_cast<size_t>(kCalls));
  // With the runs sorted by start, it is enough to compare each with the one before it: if none
  // starts before its predecessor ended, no two overlap.
  std::sort(runs.begin(), runs.end(), [](const GitRun& a, const GitRun& b) { return a.start < b.start; });
  size_t reads = 0;
  // The configuration check runs outside the runner lock; the runs themselves never overlap.
  const GitRun* previous = nullptr;
  for (size_t i = 0; i < runs.size(); ++i) {
    GitRun& r = runs[i];
    // After "-C" and a folder, the third argument is either "config" or the first "-c" of the
    // prefix. The size is tested here because the assertion on it comes further down.
    if (r.args.size() > 2 && r.args[2] != "config") {
      if (previous) {
        EXPECT_GE(r.start, previous->end) << "runs overlap";
      }
      // The pointer stays valid because the vector no longer changes after the sort.
      previous = &r;
    }
    // The leader of a session has a process id equal to the session id, so equal values mean that
    // git was started in a new session.
    EXPECT_EQ(r.sid, r.pid) << "not in a session of its own";
    EXPECT_EQ(r.env.count("GIT_DIR") + r.env.count("GIT_WORK_TREE") + r.env.count("GIT_INDEX_FILE") +
                  r.env.count("LANGUAGE"),
              0u);
    // Indexing adds an empty value for a missing variable, so a variable that was not set fails
    // the comparison too.
    EXPECT_EQ(r.env["GIT_OPTIONAL_LOCKS"], "0");
    EXPECT_EQ(r.env["GIT_LITERAL_PATHSPECS"], "1");
    EXPECT_EQ(r.env["GIT_TERMINAL_PROMPT"], "0");
    EXPECT_EQ(r.env["LC_ALL"], "C.UTF-8");
    ASSERT_GE(r.args.size(), 4u);
    EXPECT_EQ(r.args[0], "-C");
    // The repository's config file is read alone, from outside any repository.
    if (r.args[2] == "config") {
      ++reads;
      continue;
    }
    EXPECT_EQ(r.args[1], repo.top.string());
    // The order counts, as the slice is compared as a whole. These options come before the
    // subcommand, so they hold for that one run and override what the repository's config says.
    const std::vector<std::string> prefix = {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false",
                                             "-c", "core.quotePath=false", "-c", "submodule.recurse=false",
                                             "-c", "fetch.recurseSubmodules=false", "-c", "push.recurseSubmodules=no",
                                             "-c", "status.submoduleSummary=false", "-c", "core.hooksPath=/dev/null",
                                             "-c", "commit.gpgSign=false", "-c", "tag.gpgSign=false",
                                             "-c", "push.gpgSign=false"};
    // The 22 prefix entries fill places 2 to 23 after "-C" and the folder. Place 24 is the
    // subcommand and 25 is --ignore-submodules=all, so at least 26 arguments are needed.
    ASSERT_GE(r.args.size(), prefix.size() + 4);
    EXPECT_EQ(std::vector<std::string>(r.args.begin() + 2, r.args.begin() + 2 + prefix.size()), prefix);
    EXPECT_EQ(r.args[3 + prefix.size()], "--ignore-submodules=all");
  }
  EXPECT_GE(reads, 1u);
  // Apart from the config reads there is exactly one git run per call, 12 in all; a helper run
  // added to either command would show up here.
  EXPECT_EQ(runs.size() - reads, static_cast<size_t>(kCalls));
}

// Walks one repository through staging, discarding, committing, diffs and ignore rules. The steps
// build on each other, so moving one changes the file lists and commit counts expected later.
TEST(GitDriver, ChangingCommandsAnswerTheFreshStatus) {
  test::TestRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.git({"add", ".gitignore"});
  repo.git({"commit", "-q", "-m", "ignore"});
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();

  repo.write("README.md", "modified\n");
  repo.write("added.txt", "a");
  repo.write("loose/new.txt", "n");
  repo.write("loose/keep.log", "ignored");
  // Only the named path is staged, but the answer lists the whole repository, including the
  // changes that were not touched.
  auto staged = ok(driver.call("git_stage", {{"root", top}, {"paths", {"added.txt"}}, {"all", false}}));
  EXPECT_EQ(staged["files"], entries({{"README.md", " M"}, {"added.txt", "A "}, {"loose/new.txt", "??"}}));
  auto unstaged = ok(driver.call("git_unstage", {{"root", top}, {"paths", ojson::array()}, {"all", true}}));
  EXPECT_EQ(unstaged["files"], entries({{"README.md", " M"}, {"added.txt", "??"}, {"loose/new.txt", "??"}}));
  ok(driver.call("git_stage", {{"root", top}, {"paths", {"added.txt"}}, {"all", false}}));

  // Discard: modified, added, untracked; the ignored file stays.
  ok(driver.call("git_discard", {{"root", top}, {"path", "README.md"}, {"untracked", false}}));
  // The file is new and staged, so there is no older version to go back to: discarding removes it
  // from the index and from disk.
  ok(driver.call("git_discard", {{"root", top}, {"path", "added.txt"}, {"untracked", false}}));
  // The flag marks a file git does not track, which is deleted; the ignored keep.log beside it
  // must survive, so the folder cannot simply be removed.
  auto after = ok(driver.call("git_discard", {{"root", top}, {"path", "loose/new.txt"}, {"untracked", true}}));
  EXPECT_EQ(after.dump(), R"({"files":[],"error":null})");
  EXPECT_EQ(test::read_text(repo.top / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(repo.top / "added.txt"));
  EXPECT_TRUE(fs::exists(repo.top / "loose/keep.log"));

  // Commit: checks, modes and both option forms; malformed options are argument errors.
  repo.write("c.txt", "c");
  // A message of blanks and newlines counts as empty. This and the unknown mode are reported in
  // the error field of a successful call.
  EXPECT_EQ(ok(driver.call("git_commit", {{"root", top}, {"message", "  \n"}}))["error"], "Empty commit message");
  EXPECT_EQ(ok(driver.call("git_commit", {{"root", top}, {"message", "m"}, {"mode", "ALL"}}))["error"],
            "Unknown commit mode");
  auto all = ok(driver.call("git_commit", {{"root", top},
                                           {"message", "add c"},
                                           {"mode", "all"},
                                           {"options", {{"amend", false}, {"signoff", false}, {"skipHooks", false}}}}));
  EXPECT_EQ(all.dump(), R"({"files":[],"error":null})");
  repo.write("c.txt", "cc");
  // Here the options are a bare list, read by position as amend, signoff and skipHooks.
  auto amended = ok(driver.call(
      "git_commit", {{"root", top}, {"message", "add c again"}, {"mode", "tracked"}, {"options", {true, true, false}}}));
  EXPECT_EQ(amended["error"], nullptr);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "add c again\n");
  // The repository's first commit, "ignore" and "add c" make three. The amend replaced the last
  // one; a fourth would mean it was added on top.
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "3\n");
  // An options object must be complete. With signoff missing the call fails as an argument error,
  // before any commit is tried.
  EXPECT_EQ(err(driver.call("git_commit", {{"root", top}, {"message", "m"}, {"options", {{"amend", true}}}})),
            "invalid args `options` for command `git_commit`: missing field `signoff`");
  EXPECT_EQ(ok(driver.call("git_commit", {{"root", top}, {"message", "m"}, {"options", nullptr}}))["error"].is_string(),
            true);  // nothing staged: git's own failure

  // Diffs, with paths outside refused.
  repo.write("c.txt", "ccc");
  repo.write("fresh.txt", "fresh\n");
  EXPECT_NE(ok(driver.call("git_diff", {{"root", top}, {"path", "c.txt"}, {"kind", "unstaged"}}))
                .get<std::string>()
                .find("+ccc"),
            std::string::npos);
  // The file is not in the index, so the untracked kind shows its whole content as added lines.
  EXPECT_NE(ok(driver.call("git_diff", {{"root", top}, {"path", "fresh.txt"}, {"kind", "untracked"}}))
                .get<std::string>()
                .find("+fresh"),
            std::string::npos);
  // Both ways out are tried: a relative path that climbs above the top and an absolute one.
  for (const char* path : {"../x", "/etc/passwd"})
    EXPECT_EQ(err(driver.call("git_diff", {{"root", top}, {"path", path}, {"kind", "untracked"}})),
              "Path is outside the repository");

  // Ignore rules, for everyone and for this clone.
  repo.write("src/a[1].txt", "x");
  // The path is absolute, the rule starts at the top of the repository. The brackets are escaped
  // because an ignore pattern would read [1] as a set of characters and match a1.txt instead.
  EXPECT_EQ(ok(driver.call("git_ignore", {{"root", top}, {"path", (repo.top / "src/a[1].txt").string()}, {"local", false}})),
            "/src/a\\[1\\].txt");
  // Asking for the same rule again is an error, and no second copy is reported as added.
  EXPECT_EQ(err(driver.call("git_ignore", {{"root", top}, {"path", (repo.top / "src/a[1].txt").string()}, {"local", false}})),
            "/src/a\\[1\\].txt is already ignored");
  EXPECT_EQ(ok(driver.call("git_ignore", {{"root", top}, {"path", (repo.top / "fresh.txt").string()}, {"local", true}})),
            "/fresh.txt");
  // The newlines on both sides show that the rule has a line to itself and is not glued to the
  // text before it.
  EXPECT_EQ(test::read_text(repo.top / ".git/info/exclude").ends_with("\n/fresh.txt\n"), true);

  // Init in a new folder lists its files.
  test::TempDir fresh;
  test::write_file(fresh / "f.txt", "f");
  EXPECT_EQ(ok(driver.call("git_init", {{"root", fresh.path().string()}}))["files"], entries({{"f.txt", "??"}}));
  EXPECT_EQ(driver.finish(), 0);
}

// Uses two hooks that leave a trace in a marker file: one that git runs when it writes the index,
// one that it runs before a commit.
TEST(GitDriver, OnlyCommitsRunTheRepositorysHooks) {
  test::TestRepo repo;
  // The hooks append their names, so the file tells which ones ran, how often and in what order.
  const fs::path marker = repo.top / ".git/hook-ran";
  for (const char* hook : {"post-index-change", "pre-commit"}) {
    test::write_file(repo.top / ".git/hooks" / hook, "#!/bin/sh\necho " + std::string(hook) + " >> '" + marker.string() + "'\n");
    // Git skips hook files that are not executable, and without this the absence checks below
    // would pass for the wrong reason.
    fs::permissions(repo.top / ".git/hooks" / hook, fs::perms::owner_all);
  }
  repo.write("a.txt", "a");
  repo.git({"add", "a.txt"});  // git itself runs it
  // First proves that the hook fires when git is used directly; only then does a missing marker
  // mean that the driver kept it from running.
  ASSERT_EQ(test::read_text(marker), "post-index-change\n");
  fs::remove(marker);

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  repo.write("b.txt", "b");
  // Staging writes the index, which would fire post-index-change. The run passes
  // core.hooksPath=/dev/null, so the marker must not appear.
  ok(driver.call("git_stage", {{"root", top}, {"paths", ojson::array()}, {"all", true}}));
  EXPECT_FALSE(fs::exists(marker));
  // Commits may write the index themselves; only pre-commit matters from here.
  fs::remove(repo.top / ".git/hooks/post-index-change");
  // The object has to name all three options, even though only skipHooks matters here.
  const ojson skip = {{"amend", false}, {"signoff", false}, {"skipHooks", true}};
  EXPECT_EQ(ok(driver.call("git_commit", {{"root", top}, {"message", "skip"}, {"options", skip}}))["error"], nullptr);
  EXPECT_FALSE(fs::exists(marker));
  repo.write("c.txt", "c");
  // No options are given, so the hooks run by default; mode all brings in c.txt, which was never
  // staged.
  EXPECT_EQ(ok(driver.call("git_commit", {{"root", top}, {"message", "run"}, {"mode", "all"}}))["error"], nullptr);
  // Exactly one line means that pre-commit ran once for this commit and that nothing was left over
  // from the skipped one.
  EXPECT_EQ(test::read_text(marker), "pre-commit\n");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git
