// Repositories made by a stranger, through the real start-up
// (quillmere-driver): their own settings start no program, reach no file
// outside and dial no transport of theirs, and ordinary repositories keep
// working in every git command of the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "git_test_support.h"
#include "support/driver_client.h"

namespace qm::git {
namespace {
using namespace std::chrono_literals;
using qm::test::DriverClient;
using qm::test::DriverSandbox;
using qm::test::err;
using qm::test::ok;
using qm::test::ojson;

// Every entry under `dir` with its contents, in order: equal before and after means nothing changed.
std::string folder_digest(const fs::path& dir) {
  std::vector<std::string> entries;
  // The iterator does not follow links to directories, so a link inside the folder adds an entry
  // but not the tree behind it.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string line = e.path().lexically_relative(dir).string();
    // Only regular files are read. A socket or FIFO shows by its name alone, since reading one
    // could fail or block.
    if (e.is_regular_file()) line += "\n" + test::read_text(e.path());
    entries.push_back(line);
  }
  // Directory order is unspecified, so without sorting two walks of an unchanged folder could
  // differ.
  std::sort(entries.begin(), entries.end());
  std::string out;
  // The NUL marks where one entry ends, which keeps neighbouring entries from running together.
  for (const auto& e : entries) out += e + '\0';
  return out;
}

// Looks for the error at the top level, then inside "ok", and otherwise takes the answer itself. A
// null error or another kind of failure gives false, so a test cannot pass on a command that
// failed for an unrelated reason.
bool refused(const ojson& answer) {
  // A failed command, or a status report whose error is the refusal.
  const ojson& e = answer.contains("error") ? answer["error"]
                   : answer.contains("ok") && answer["ok"].is_object() && answer["ok"].contains("error")
                       ? answer["ok"]["error"]
                       : answer;
  return e.is_string() && e.get<std::string>().starts_with("Quillmere does not run Git in this folder: ");
}

// A repository with a commit, pushed to a bare upstream that has moved on since.
struct RepoWithUpstream {
  // Members are initialised in the order they are declared, and the upstream path is made from
  // `dir`, so `dir` has to stay above it.
  test::TestRepo repo;
  test::TempDir dir;
  fs::path upstream = dir / "upstream.git";
  // The -u records origin's main as the upstream, so a fetch or pull needs no remote named.
  RepoWithUpstream() {
    test::git_in(dir.path(), {"init", "-q", "--bare", "-b", "main", upstream.string()});
    repo.git({"remote", "add", "origin", upstream.string()});
    repo.git({"push", "-q", "-u", "origin", "main"});
  }
  std::string top() const { return repo.top.string(); }
};

// Every group of settings must be refused for fetch, pull and push alike, even where it would
// affect only a push: the verdict is about the repository's settings, not about the action asked
// for.
TEST(GitHostileRepo, NoTransportOrRewriteOfTheRepositoryRunsAProgram) {
  RepoWithUpstream r;
  test::TempDir bin;
  const fs::path marker = bin / "PWNED";
  // Git's ext transport runs the rest of the URL as a command line, with %S replaced by the name
  // of the service. The marker file shows whether that happened.
  const std::string ext = "ext::" + test::attacker_program(bin, marker).string() + " %S";
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
  };
  // The ext address is reached directly, through a rewrite of the ordinary URL, through a rewrite
  // for pushes only, and through a separate push URL. The protocol settings beside it matter
  // because git does not allow ext by default. The last case names an inherited file descriptor
  // instead of a program.
  const std::vector<Case> cases = {
      {{{"protocol.allow", "user"}, {"remote.origin.url", ext}}},
      {{{"protocol.ext.allow", "always"}, {"remote.origin.url", ext}}},
      {{{"protocol.allow", "user"}, {"url." + ext + ".insteadOf", r.upstream.string()}}},
      {{{"protocol.allow", "user"}, {"url." + ext + ".pushInsteadOf", r.upstream.string()}}},
      {{{"protocol.allow", "user"}, {"remote.origin.pushurl", ext}}},
      {{{"remote.origin.url", "fd::7"}}},
  };
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string config = test::read_text(r.repo.top / ".git/config");
  for (const auto& c : cases) {
    // Going back to the saved configuration keeps settings from piling up, so a refusal belongs to
    // the case at hand and not to one before it.
    test::write_text(r.repo.top / ".git/config", config);
    std::string shown;
    for (const auto& [k, v] : c.settings) {
      r.repo.git({"config", k, v});
      shown += k + "=" + v + " ";
    }
    for (const char* action : {"fetch", "pull", "push"})
      EXPECT_TRUE(refused(driver.call("git_sync", {{"root", r.top()}, {"action", action}}, "main", 30s)))
          << shown << action;
    EXPECT_FALSE(fs::exists(marker)) << shown;
  }
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHostileRepo, TransportsArePinnedEvenWhereAConfigurationAllowsMore) {
  // The user's own configuration is trusted, yet the runner still allows only
  // the transports git speaks itself: a gap in the check is no way in.
  RepoWithUpstream r;
  test::TempDir bin;
  const fs::path marker = bin / "PWNED";
  const std::string ext = "ext::" + test::attacker_program(bin, marker).string() + " %S";
  DriverSandbox sandbox;
  // This goes into the sandbox's home, so it is the user's configuration and not the repository's.
  // It rewrites the upstream's plain path to the ext address, which the repository itself never
  // mentions.
  test::write_file(sandbox.home / ".gitconfig", "[protocol]\n\tallow = always\n[url \"" + ext + "\"]\n\tinsteadOf = " +
                                                    r.upstream.string() + "\n");
  DriverClient driver(sandbox.options());
  // An error is required but not the refusal sentence: the repository's own settings are ordinary,
  // and it is the transport that must fail.
  EXPECT_FALSE(err(driver.call("git_sync", {{"root", r.top()}, {"action", "fetch"}}, "main", 30s)).empty());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitHostileRepo, NoSettingOfTheRepositoryReachesAFileOutsideOrKeepsACredential) {
  RepoWithUpstream r;
  test::TempDir decoy;
  test::write_file(decoy / ".bashrc", "alias ls='ls --color'\n");
  test::write_file(decoy / "notes/todo.txt", "mine\n");
  // Taken before any command runs. A file written, changed or created in the decoy, such as a
  // cookie jar or a socket, would alter this text.
  const std::string before = folder_digest(decoy.path());
  const std::string bashrc = (decoy / ".bashrc").string();
  // Some of these would have git write to the path, others only read it, and all are refused. The
  // store helper's path is relative, so its file is looked for in the repository rather than in
  // the decoy.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"http.saveCookies", "true"}, {"http.cookieFile", bashrc}},
      {{"core.excludesFile", bashrc}},
      {{"core.attributesFile", bashrc}},
      {{"diff.orderFile", bashrc}},
      {{"mailmap.file", bashrc}},
      {{"commit.template", bashrc}},
      {{"http.sslCAInfo", bashrc}},
      {{"gpg.ssh.allowedSignersFile", bashrc}},
      {{"credential.helper", "store --file=.stolen-creds"}},
      {{"credential.helper", "cache --socket=" + (decoy / "sock").string()}},
      {{"core.hooksPath", decoy.path().string()}},
  };
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string config = test::read_text(r.repo.top / ".git/config");
  for (const auto& c : cases) {
    test::write_text(r.repo.top / ".git/config", config);
    for (const auto& [k, v] : c) r.repo.git({"config", k, v});
    const std::string shown = c.front().first;
    // The sync, the status and the log are all refused, although a given setting would matter to
    // only some of them.
    EXPECT_TRUE(refused(driver.call("git_sync", {{"root", r.top()}, {"action", "fetch"}}, "main", 30s))) << shown;
    EXPECT_TRUE(refused(driver.call("git_status", {{"root", r.top()}}))) << shown;
    EXPECT_TRUE(refused(driver.call("git_log", {{"root", r.top()}, {"max", 5}, {"skip", 0}}))) << shown;
    EXPECT_FALSE(fs::exists(r.repo.top / ".stolen-creds")) << shown;
    EXPECT_EQ(folder_digest(decoy.path()), before) << shown;
  }
  EXPECT_EQ(driver.finish(), 0);
}

// Every git command of the page that a user meets on an ordinary repository.
void exercise(DriverClient& driver, const fs::path& top, const std::string& label, bool sync = true) {
  const std::string root = top.string();
  // Adds the root and checks both places an error can stand: a failed command has no "ok", while a
  // status report can have "ok" with an error inside. Both must be clear.
  auto answer = [&](const std::string& cmd, ojson args) {
    args["root"] = root;
    auto a = driver.call(cmd, args, "main", 30s);
    EXPECT_TRUE(a.contains("ok")) << label << " " << cmd << ": " << a.dump();
    if (a.contains("ok") && a["ok"].is_object() && a["ok"].contains("error")) {
      EXPECT_EQ(a["ok"]["error"], nullptr) << label << " " << cmd << ": " << a.dump();
    }
    return a;
  };
  // Used for a repository without an origin to sync with, or one that should not be synced. The
  // extra commit comes first because the log and the branch commands below would find no commit in
  // a repository just made.
  if (!sync) {
    // A fresh repository gets its first commit through the page.
    test::write_file(top / ("first-" + label + ".txt"), "first\n");
    answer("git_stage", {{"paths", ojson::array()}, {"all", true}});
    answer("git_commit", {{"message", "first"}, {"mode", "staged"}});
  }
  answer("git_status", {});
  answer("git_branch", {});
  answer("git_branches", {});
  answer("git_remotes", {});
  answer("git_log", {{"max", 5}, {"skip", 0}});
  answer("git_file_details", {});
  answer("git_pending_operation", {});
  // The label keeps names apart when one repository is exercised twice. An existing file with the
  // same contents would leave nothing to diff or commit.
  test::write_file(top / ("new-" + label + ".txt"), "new\n");
  // The diff has to come before the stage, since the file is untracked only until then.
  answer("git_diff", {{"path", "new-" + label + ".txt"}, {"kind", "untracked"}});
  answer("git_stage", {{"paths", ojson::array()}, {"all", true}});
  answer("git_commit", {{"message", "from " + label}, {"mode", "staged"}});
  // A linked worktree shares its branches with the main clone, and all clones publish to one
  // upstream, so the branch name needs the label too.
  answer("git_switch", {{"branch", "topic-" + label}, {"create", true}});
  if (sync) {
    answer("git_remote_status", {});
    // The remote is named here because the branch has just been created and has no upstream of its
    // own until it is published.
    answer("git_sync", {{"action", "fetch"}, {"remote", "origin"}});
    answer("git_sync", {{"action", "publish"}, {"remote", "origin"}});
  }
}

// The counterpart of the refusals: the check must let through the settings, remotes and layouts
// found in everyday repositories.
TEST(GitHostileRepo, OrdinaryRepositoriesKeepWorkingInEveryCommand) {
  test::use_test_identity();
  test::TempDir dir;
  const fs::path upstream = dir / "upstream.git", seed = dir / "seed";
  test::git_in(dir.path(), {"init", "-q", "--bare", "-b", "main", upstream.string()});
  test::git_in(dir.path(), {"init", "-q", "-b", "main", seed.string()});
  test::write_file(seed / "a.txt", "a\n");
  test::git_in(seed, {"add", "a.txt"});
  test::git_in(seed, {"commit", "-q", "-m", "a"});
  // The bare upstream needs a commit on main before it is cloned, or the clones would start empty.
  test::git_in(seed, {"push", "-q", upstream.string(), "main"});
  // Settings that users and tools keep in a repository, with what "git lfs install --local" writes.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"pull.rebase", "true"},
      {"core.autocrlf", "input"},
      {"branch.main.description", "the trunk"},
      {"user.name", "Someone"},
      {"user.email", "someone@example.invalid"},
      {"push.autoSetupRemote", "true"},
      {"filter.lfs.clean", "git-lfs clean -- %f"},
      {"filter.lfs.smudge", "git-lfs smudge -- %f"},
      {"filter.lfs.process", "git-lfs filter-process"},
      {"filter.lfs.required", "true"},
      {"lfs.repositoryformatversion", "0"},
      {"lfs.url", "https://example.invalid/x.git/info/lfs"},
      {"lfs.https://example.invalid/x.git/info/lfs.access", "basic"},
      {"core.hooksPath", ".githooks"},
  };
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());

  // Made by init, through the page itself.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  EXPECT_EQ(ok(driver.call("git_init", {{"root", fresh.string()}}))["error"], nullptr);
  exercise(driver, fresh, "init", false);

  int n = 0;
  // The same upstream is cloned by plain path and by file URL, so both spellings of a local remote
  // must pass the check and sync.
  for (const std::string& url : {upstream.string(), "file://" + upstream.string()}) {
    // n is raised here, so the folder clone0 is exercised under the label clone1. The later steps
    // refer to it by the folder's name.
    const fs::path clone = dir / ("clone" + std::to_string(n++));
    test::git_in(dir.path(), {"clone", "-q", url, clone.string()});
    for (const auto& [k, v] : kept) test::git_in(clone, {"config", k, v});
    // These remotes are never contacted, as the sync steps name origin; they only have to pass the
    // check in their https, short ssh and ssh URL forms.
    test::git_in(clone, {"remote", "add", "web", "https://example.invalid/me/x.git"});
    test::git_in(clone, {"remote", "add", "mirror", "git@example.invalid:me/x.git"});
    test::git_in(clone, {"remote", "add", "plain-ssh", "ssh://git@example.invalid:2222/me/x.git"});
    exercise(driver, clone, "clone" + std::to_string(n));
  }

  // A linked worktree and a submodule of the first clone.
  const fs::path main_clone = dir / "clone0", linked = dir / "linked";
  // A linked worktree has a .git file that leads into another folder, which must be accepted when
  // that folder knows the worktree.
  test::git_in(main_clone, {"worktree", "add", "-q", "-b", "side", linked.string()});
  exercise(driver, linked, "worktree");
  // Git by default refuses local paths when it clones a submodule, so the setting is given for
  // this one command and does not stay in the configuration.
  test::git_in(main_clone, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.string(), "sub"});
  test::git_in(main_clone, {"commit", "-q", "-m", "sub"});
  exercise(driver, main_clone, "with-submodule");
  exercise(driver, main_clone / "sub", "submodule", false);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {

// The verdict on a repository depends on more than its .git/config: which branch is checked out
// and what the included files say count as well. Each half gets an accepted answer first and then
// changes only one of those two.
TEST(GitHostileRepo, AVerdictKnowsThatHeadMovedOrAnIncludedFileChanged) {
  test::TestRepo repo;
  test::TempDir bin;
  const fs::path marker = bin / "PWNED";
  const fs::path program = test::attacker_program(bin, marker);
  repo.git({"branch", "feature"});
  test::write_file(bin / "feature.cfg", "[diff]\n\texternal = " + program.string() + "\n");
  // The include applies only while feature is checked out. On main the external diff program is
  // therefore not in force and the commands below must work.
  repo.git({"config", "includeIf.onbranch:feature.path", (bin / "feature.cfg").string()});
  // The change gives git something to diff; with a clean tree an external diff program would not
  // be called even if it were set.
  repo.write("README.md", "changed\n");

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  EXPECT_EQ(ok(driver.call("git_status", {{"root", top}}))["error"], nullptr);
  EXPECT_FALSE(refused(driver.call("git_diff", {{"root", top}, {"path", "README.md"}, {"kind", "unstaged"}})));
  // The switch itself is checked before HEAD moves; what follows must see it moved.
  EXPECT_EQ(ok(driver.call("git_switch", {{"root", top}, {"branch", "feature"}, {"create", false}})), nullptr);
  // .git/config is the same as at the accepted diff above; only HEAD has moved, and that alone
  // must bring a new verdict.
  EXPECT_TRUE(refused(driver.call("git_diff", {{"root", top}, {"path", "README.md"}, {"kind", "unstaged"}})));
  EXPECT_TRUE(refused(driver.call("git_status", {{"root", top}})));
  EXPECT_FALSE(fs::exists(marker));

  // An included file that changes under a cached verdict.
  test::TestRepo plain;
  // An included file outside the repository is accepted while its contents are ordinary, which
  // gives the verdict that the next change must overturn.
  test::write_file(bin / "plain.cfg", "[user]\n\tname = x\n");
  plain.git({"config", "include.path", (bin / "plain.cfg").string()});
  plain.write("README.md", "changed\n");
  const std::string ptop = plain.top.string();
  EXPECT_EQ(ok(driver.call("git_status", {{"root", ptop}}))["error"], nullptr);
  // Only the included file is rewritten, so a check that looked just at .git/config would see no
  // change.
  test::write_file(bin / "plain.cfg", "[diff]\n\texternal = " + program.string() + "\n");
  EXPECT_TRUE(refused(driver.call("git_diff", {{"root", ptop}, {"path", "README.md"}, {"kind", "unstaged"}})));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {

// A FIFO where git itself opens a file: the run in that repository waits, and
// a clean repository's status answers in under a second meanwhile.
TEST(GitHostileRepo, OneStalledRepositoryHoldsUpNoOther) {
  test::TestRepo good;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  struct Case {
    std::string where;  // relative to the bad repository, or "remote:" + a file of its remote
    std::string cmd;
    ojson args;
  };
  // Each file is one that git reads while running the command beside it. The last is included by
  // the remote's own configuration, so the git process that serves the fetch stalls rather than
  // the one that asks.
  const std::vector<Case> cases = {
      {".gitignore", "git_status", ojson::object()},
      {".git/info/exclude", "git_status", ojson::object()},
      {".gitattributes", "git_diff", {{"path", "README.md"}, {"kind", "unstaged"}}},
      {".mailmap", "git_log", {{"max", 5}, {"skip", 0}}},
      {".git/packed-refs", "git_branches", ojson::object()},
      {".git/objects/info/alternates", "git_log", {{"max", 5}, {"skip", 0}}},
      {".git/commondir", "git_status", ojson::object()},
      {"remote:include.fifo", "git_sync", {{"action", "fetch"}}},
  };
  // Answers are matched by id, so the requests sent by hand take their own numbers from 5000
  // upward, one for each case.
  int id = 5000;
  for (const auto& c : cases) {
    RepoWithUpstream bad;
    bad.repo.write("README.md", "changed\n");
    fs::path fifo;
    if (c.where.starts_with("remote:")) {
      // "remote:" is seven characters long, and what follows is the name of the FIFO beside the
      // upstream.
      fifo = bad.dir / c.where.substr(7);
      test::git_in(bad.upstream, {"config", "include.path", fifo.string()});
    } else {
      fifo = bad.repo.top / c.where;
      // The parent folder may not exist yet, and mkfifo fails where a file already stands, such as
      // one written by init.
      fs::create_directories(fifo.parent_path());
      fs::remove(fifo);
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << c.where;
    ojson args = c.args;
    args["root"] = bad.top();
    const int mine = id++;
    // Sent as a bare line because call would wait for the answer, which cannot come while git is
    // blocked on the FIFO.
    driver.send_line(ojson({{"id", mine}, {"cmd", c.cmd}, {"args", args}, {"window", "main"}}).dump());
    // Tells whether the stalled command has replied, so that waiting for a reader can end when no
    // further one will come.
    auto answered = [&] {
      for (const auto& l : driver.lines())
        if (l.contains("id") && l["id"] == mine) return true;
      return false;
    };
    // Git holds the FIFO open for reading: that repository is stalled now.
    const int writer = test::writer_once_read(fifo, answered);
    EXPECT_GE(writer, 0) << c.where << " was never opened";
    const auto start = std::chrono::steady_clock::now();
    auto other = driver.call("git_status", {{"root", good.top.string()}}, "main", 15s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(other.dump(), R"({"id":)" + std::to_string(other["id"].get<int>()) + R"(,"ok":{"files":[],"error":null}})")
        << c.where;
    // The call may wait 15 seconds, so an answer that is late but correct fails on this limit
    // instead of as a missing answer.
    EXPECT_LT(took, 1s) << c.where;
    // Each reader sees the end, and git goes on (it may open the file again).
    for (int fd = writer; fd >= 0; fd = test::writer_once_read(fifo, answered)) ::close(fd);
    // The stalled command must finish before the next round, because its repository is deleted
    // when this one ends.
    EXPECT_TRUE(driver.wait_for([&](const ojson& l) { return l.contains("id") && l["id"] == mine; }, 30s)) << c.where;
  }
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {

// A downloaded folder whose ".git" leads to another repository of the user's:
// nothing of the page acts on that repository.
TEST(GitHostileRepo, AGitEntryLeadingToAnotherRepositoryIsRefused) {
  test::TempDir decoy;
  const fs::path victim = decoy / "thesis";
  test::git_in(decoy.path(), {"init", "-q", "-b", "main", victim.string()});
  test::write_file(victim / "chapter1.txt", "years of work\n");
  test::git_in(victim, {"add", "."});
  test::git_in(victim, {"commit", "-q", "-m", "c1"});
  test::git_in(victim, {"worktree", "add", "-q", "-b", "draft", (decoy / "draft").string()});
  // Taken after the worktree is added, so that its files and the repository's record of it are
  // part of what must not change.
  const std::string before = folder_digest(decoy.path());

  test::TempDir downloads;
  const fs::path by_file = downloads / "by-file", by_link = downloads / "by-link", by_worktree = downloads / "by-wt";
  // Three ways for a folder to lead elsewhere: a .git file naming the repository, a link to its
  // .git folder, and a .git file naming the record of an existing worktree.
  test::write_file(by_file / ".git", "gitdir: " + (victim / ".git").string() + "\n");
  fs::create_directories(by_link);
  fs::create_directory_symlink(victim / ".git", by_link / ".git");
  test::write_file(by_worktree / ".git", "gitdir: " + (victim / ".git/worktrees/draft").string() + "\n");
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  for (const auto& folder : {by_file, by_link, by_worktree}) {
    // Without a file of its own the folder would give the stage and commit commands nothing new to
    // bring into the other repository.
    test::write_file(folder / "junk.txt", "junk\n");
    const std::string root = folder.string();
    EXPECT_TRUE(refused(driver.call("git_status", {{"root", root}}))) << root;
    EXPECT_TRUE(refused(driver.call("git_stage", {{"root", root}, {"paths", ojson::array()}, {"all", true}}))) << root;
    EXPECT_TRUE(refused(driver.call("git_commit", {{"root", root}, {"message", "m"}, {"mode", "all"}}))) << root;
    EXPECT_TRUE(refused(driver.call("git_log", {{"root", root}, {"max", 5}, {"skip", 0}}))) << root;
    // Compared after each folder, so a change is blamed on the right one. Even a rewritten index
    // or a new object would show.
    EXPECT_EQ(folder_digest(decoy.path()), before) << root;
  }
  // The real worktree is its own repository's and works.
  EXPECT_EQ(ok(driver.call("git_status", {{"root", (decoy / "draft").string()}}))["error"], nullptr);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {

// A hook's background program keeps the hook's output open: the commit still
// answers when git exits, and so does every git command after it.
TEST(GitHostileRepo, AHooksBackgroundProgramHoldsUpNoCommand) {
  test::TestRepo repo;
  test::TempDir dir;
  const fs::path pid_file = dir / "bg.pid";
  // The sleep inherits the hook's standard output, so reading until end of file would take the
  // full 60 seconds. Its process id is saved for the cleanup below.
  test::write_file(repo.top / ".git/hooks/post-commit",
                   "#!/bin/sh\necho hook\nsleep 60 &\necho $! > '" + pid_file.string() + "'\n");
  // Git skips a hook that is not executable, and the test would then pass without a background
  // program.
  fs::permissions(repo.top / ".git/hooks/post-commit", fs::perms::owner_all);
  repo.write("a.txt", "a\n");
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  const auto start = std::chrono::steady_clock::now();
  auto committed = driver.call("git_commit", {{"root", top}, {"message", "m"}, {"mode", "all"}}, "main", 20s);
  EXPECT_EQ(committed["ok"]["error"], nullptr) << committed.dump();
  EXPECT_EQ(ok(driver.call("git_status", {{"root", top}})).dump(), R"({"files":[],"error":null})");
  EXPECT_EQ(ok(driver.call("git_log", {{"root", top}, {"max", 1}, {"skip", 0}})).size(), 1u);
  // Covers the commit, the status and the log together. Ten seconds is far below the 60 of the
  // sleep, so waiting for the pipe to close in any of them would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Ends the sleep so that it does not outlive the test. The file is looked for first because it
  // is missing if the hook did not run.
  if (fs::exists(pid_file)) ::kill(std::stoi(test::read_text(pid_file)), SIGKILL);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git
