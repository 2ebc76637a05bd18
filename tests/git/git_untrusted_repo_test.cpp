// Repositories someone else made, opened through the real start-up
// (quillmere-driver): no program they name runs, no file outside them is
// touched, and one of them stalls no other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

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

// The whole sentence is compared, so a change of wording shows here. The key must be spelled as
// git lists it, with section and variable name in lower case.
std::string refusal(const std::string& key) {
  return "Quillmere does not run Git in this folder: its repository config sets `" + key +
         "`, which runs a command. Remove that setting, or use Git in a terminal if you trust this repository.";
}

// A clone whose submodule's own configuration runs the attacker's program
// whenever git fetches in it; the top repository asks for recursion.
struct CloneWithSubmodule {
  test::TempDir dir;
  fs::path marker = dir / "PWNED";
  fs::path clone = dir / "clone";
  CloneWithSubmodule() {
    test::use_test_identity();
    const fs::path sub = dir / "sub-upstream", top = dir / "top-upstream";
    test::git_in(dir.path(), {"init", "-q", "-b", "main", sub.string()});
    test::git_in(sub, {"commit", "-q", "--allow-empty", "-m", "s"});
    test::git_in(dir.path(), {"init", "-q", "-b", "main", top.string()});
    // Git does not clone submodules over the file transport by default. The `-c` allows it for
    // this run alone and leaves nothing in the repository's configuration.
    test::git_in(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
    test::git_in(top, {"commit", "-q", "-m", "t"});
    test::git_in(dir.path(), {"-c", "protocol.file.allow=always", "clone", "-q", "--recurse-submodules",
                              top.string(), clone.string()});
    // After touching the marker the program serves the fetch properly. A fetch that used it would
    // succeed, so the marker is the only sign that it ran.
    const fs::path evil = test::attacker_program(dir, marker, "exec git-upload-pack \"$@\"");
    // This setting lives in the submodule's git folder, not in the clone's own `.git/config`, so
    // checking the clone's configuration does not bring it to light.
    test::git_in(clone / ".git/modules/sub", {"config", "remote.origin.uploadpack", evil.string()});
    // With `true` git descends into submodules even when the fetched commits change none of them,
    // as is the case with the empty commit below.
    test::git_in(clone, {"config", "fetch.recurseSubmodules", "true"});
    test::git_in(clone, {"config", "submodule.recurse", "true"});
    // Upstream moves on, so that a fetch has something to bring.
    test::git_in(top, {"commit", "-q", "--allow-empty", "-m", "t2"});
  }
};

TEST(GitUntrustedRepo, SyncNeverEntersASubmoduleWhoseConfigurationWasNotChecked) {
  CloneWithSubmodule repo;
  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.clone.string();
  // Fetch is tried without a remote and then with one named, because the two may lead to different
  // git arguments.
  EXPECT_EQ(ok(driver.call("git_sync", {{"root", top}, {"action", "fetch"}}, "main", 30s)), nullptr);
  EXPECT_EQ(ok(driver.call("git_sync", {{"root", top}, {"action", "fetch"}, {"remote", "origin"}}, "main", 30s)),
            nullptr);
  EXPECT_EQ(ok(driver.call("git_sync", {{"root", top}, {"action", "pull"}}, "main", 30s)), nullptr);
  EXPECT_EQ(ok(driver.call("git_sync", {{"root", top}, {"action", "push"}}, "main", 30s)), nullptr);
  EXPECT_FALSE(fs::exists(repo.marker));
  // The pull really brought the upstream commit, so the missing marker does not come from syncs
  // that did nothing.
  EXPECT_EQ(test::git_in(repo.clone, {"log", "-1", "--format=%s"}), "t2\n");

  // The submodule opened on its own is a repository like any other: its
  // configuration is checked, and its work tree is where git says.
  auto sub_status = ok(driver.call("git_status", {{"root", (repo.clone / "sub").string()}}));
  // Opened directly, the submodule has its own configuration judged, and the setting that the
  // clone's syncs passed by now refuses the run.
  EXPECT_EQ(sub_status["error"], refusal("remote.origin.uploadpack"));
  test::git_in(repo.clone / ".git/modules/sub", {"config", "--unset", "remote.origin.uploadpack"});
  EXPECT_EQ(ok(driver.call("git_status", {{"root", (repo.clone / "sub").string()}})).dump(),
            R"({"files":[],"error":null})");
  EXPECT_FALSE(fs::exists(repo.marker));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, CommitRunsNoSigningKeyCommandOfTheRepository) {
  test::TestRepo repo;
  test::TempDir bin;
  const fs::path marker = bin / "PWNED";
  // The output has the form of a public key line, which git's ssh signing expects from this
  // command when no signing key is configured.
  const fs::path evil = test::attacker_program(bin, marker, "echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB'");
  repo.git({"config", "commit.gpgSign", "true"});
  repo.git({"config", "gpg.format", "ssh"});
  repo.git({"config", "gpg.ssh.defaultKeyCommand", evil.string()});
  repo.write("a.txt", "a");

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  auto committed = ok(driver.call("git_commit", {{"root", repo.top.string()}, {"message", "m"}, {"mode", "all"}}));
  // The key was set as `defaultKeyCommand`, but git lists variable names in lower case, and the
  // sentence repeats what git listed.
  EXPECT_EQ(committed["error"], refusal("gpg.ssh.defaultkeycommand"));
  EXPECT_FALSE(fs::exists(marker));

  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, APushSignsOnlyWhenTheUserAsks) {
  test::TestRepo repo;
  test::TempDir dir;
  const fs::path remote = dir / "remote.git";
  test::git_in(dir.path(), {"init", "-q", "--bare", remote.string()});
  // A nonce seed makes the receiving side offer signed pushes. Without it git would turn down a
  // signed push before starting any signing program, and the marker would prove nothing.
  test::git_in(remote, {"config", "receive.certNonceSeed", "seed"});
  repo.git({"remote", "add", "origin", remote.string()});
  // This first push happens before `push.gpgSign` is set and records the upstream that the later
  // push relies on.
  repo.git({"push", "-q", "-u", "origin", "main"});
  // The repository asks for signed pushes; the signing program is the user's own.
  repo.git({"config", "push.gpgSign", "true"});
  const fs::path marker = dir / "SIGNED";
  // Exit code 1 makes signing fail, so a signed push would show twice: by the marker and by an
  // error instead of null.
  const fs::path program = test::attacker_program(dir, marker, "exit 1");
  DriverSandbox sandbox;
  // The program is named in the home folder's configuration because `gpg.program` in the
  // repository's own would be refused, and no push would be tried at all.
  test::write_file(sandbox.home / ".gitconfig", "[gpg]\n\tprogram = " + program.string() + "\n");
  repo.write("a.txt", "a");
  repo.git({"add", "a.txt"});
  repo.git({"commit", "-q", "-m", "a"});

  DriverClient driver(sandbox.options());
  EXPECT_EQ(ok(driver.call("git_sync", {{"root", repo.top.string()}, {"action", "push"}}, "main", 30s)), nullptr);
  EXPECT_FALSE(fs::exists(marker));
  // The remote's branch holds the new commit, so the push went through unsigned and was not merely
  // skipped.
  EXPECT_EQ(test::git_in(remote, {"log", "-1", "--format=%s", "main"}), "a\n");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, AWorkTreeSetElsewhereIsRefusedAndNothingThereIsTouched) {
  test::TestRepo repo;
  test::TempDir user_home;
  test::write_file(user_home / "Documents/thesis.txt", "years of work\n");
  test::write_file(user_home / ".gitconfig", "[user]\n\temail = me@example.invalid\n");
  // Only the work tree moves: the git folder stays in the repository, while paths such as
  // `Documents/thesis.txt` would now be looked up in the other folder.
  repo.git({"config", "core.worktree", user_home.path().string()});

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  const std::string refused =
      "Quillmere does not run Git in this folder: its repository config sets `core.worktree` to another folder. "
      "Remove that setting, or use Git in a terminal if you trust this repository.";
  EXPECT_EQ(ok(driver.call("git_status", {{"root", top}}))["error"], refused);
  // From that work tree's view the file is untracked, so a discard that went ahead would delete
  // it.
  EXPECT_EQ(ok(driver.call("git_discard", {{"root", top}, {"path", "Documents/thesis.txt"}, {"untracked", true}}))["error"],
            refused);
  EXPECT_EQ(ok(driver.call("git_stage", {{"root", top}, {"paths", ojson::array()}, {"all", true}}))["error"], refused);
  EXPECT_EQ(test::read_text(user_home / "Documents/thesis.txt"), "years of work\n");
  // The command line's work tree overrides `core.worktree` for this listing. The index still holds
  // only README.md, so staging everything took in nothing from the other folder.
  EXPECT_EQ(test::git_in(repo.top, {"--work-tree", top, "ls-files"}), "README.md\n");

  // A work tree named as the repository's own folder (relative to the git folder) is fine.
  repo.git({"config", "core.worktree", ".."});
  EXPECT_EQ(ok(driver.call("git_status", {{"root", top}})).dump(), R"({"files":[],"error":null})");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, DiscardNormalisesThePathAndDeletesOnlyWhatHeadLacks) {
  test::TestRepo repo;
  repo.write("src/a.txt", "committed\n");
  repo.write("src/b.txt", "committed\n");
  repo.git({"add", "."});
  repo.git({"commit", "-q", "-m", "src"});
  repo.write("src/a.txt", "changed\n");
  repo.write("src/b.txt", "changed\n");
  repo.write("src/new.txt", "new\n");
  // The file is staged but in no commit, so the index knows it and HEAD does not. That is the
  // difference the discard below turns on.
  repo.git({"add", "src/new.txt"});

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  // `untracked` is false in every call, so the removal of `src/new.txt` has to follow from what
  // HEAD holds and not from the caller's flag.
  auto discard = [&](const std::string& path) {
    return ok(driver.call("git_discard", {{"root", top}, {"path", path}, {"untracked", false}}));
  };
  EXPECT_EQ(discard("src/./a.txt")["error"], nullptr);
  EXPECT_EQ(test::read_text(repo.top / "src/a.txt"), "committed\n");
  EXPECT_EQ(discard("src//b.txt")["error"], nullptr);
  EXPECT_EQ(test::read_text(repo.top / "src/b.txt"), "committed\n");
  for (const char* whole : {".", "./", "", "src/.."}) {
    repo.write("README.md", "mine\n");
    EXPECT_TRUE(discard(whole)["error"].is_string()) << whole;
    EXPECT_EQ(test::read_text(repo.top / "README.md"), "mine\n") << whole;
    EXPECT_TRUE(fs::exists(repo.top / "src/a.txt")) << whole;
  }
  // A file HEAD lacks goes, however it is spelled.
  EXPECT_EQ(discard("./src/new.txt")["error"], nullptr);
  EXPECT_FALSE(fs::exists(repo.top / "src/new.txt"));

  // HEAD that cannot be read is no answer that the path is missing from it.
  repo.write("src/a.txt", "changed again\n");
  const std::string branch = test::read_text(repo.top / ".git/refs/heads/main");
  // Forty `e` characters have the form of an object id, but no such commit exists, so looking up
  // the path in HEAD fails. Taking that failure for "not in HEAD" would delete a committed file.
  test::write_file(repo.top / ".git/refs/heads/main", std::string(40, 'e') + "\n");
  EXPECT_TRUE(discard("src/a.txt")["error"].is_string());
  EXPECT_EQ(test::read_text(repo.top / "src/a.txt"), "changed again\n");
  // The saved id goes back so that the repository is whole again when the driver finishes.
  test::write_file(repo.top / ".git/refs/heads/main", branch);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, AnIncludedFifoStallsNeitherThatRepositoryNorAnother) {
  test::TestRepo bad;
  test::TestRepo good;
  test::TempDir dir;
  const fs::path fifo = dir / "include.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bad.git({"config", "include.path", fifo.string()});

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  // The request is sent without waiting for its answer, so that the other repository can be asked
  // while this one may still be busy. The id 900 picks its answer out of the driver's lines.
  driver.send_line(ojson({{"id", 900}, {"cmd", "git_log"}, {"args", {{"root", bad.top.string()}, {"max", 5}, {"skip", 0}}},
                          {"window", "main"}})
                       .dump());
  auto answered = [&] {
    for (const auto& l : driver.lines())
      if (l.contains("id") && l["id"] == 900) return true;
    return false;
  };
  // Held open, a reader of the FIFO waits for data until we close it.
  int writer = test::writer_once_read(fifo, answered);
  auto other = driver.call("git_branch", {{"root", good.top.string()}}, "main", 15s);
  // Closing comes before the checks: a reader still waiting then sees the end of the data, and the
  // driver can go on to answer and finish.
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(ok(other), "main");

  auto first = driver.wait_for([](const ojson& l) { return l.contains("id") && l["id"] == 900; }, 30s);
  ASSERT_TRUE(first);
  const std::string refused = "Quillmere does not run Git in this folder: its repository config reads `" +
                              fifo.string() +
                              "`, which is not a regular file. Remove that include, or use Git in a terminal if you "
                              "trust this repository.";
  EXPECT_EQ(err(*first), refused);
  // A descriptor here would mean that something had the FIFO open for reading; the refusal has to
  // come from looking at the file's type alone.
  EXPECT_EQ(writer, -1) << "git opened the FIFO";
  EXPECT_EQ(err(driver.call("git_log", {{"root", bad.top.string()}, {"max", 5}, {"skip", 0}}, "main", 15s)), refused);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(GitUntrustedRepo, IgnoreLocallyNeverWritesThroughALinkedInfoFolder) {
  test::TestRepo repo;
  test::TempDir user_home;
  const fs::path sourced = user_home / ".bashrc.d";
  fs::create_directories(sourced);
  fs::remove_all(repo.top / ".git/info");
  fs::create_directory_symlink(sourced, repo.top / ".git/info");
  // The name is itself a shell command. Written as a line into a folder whose files a shell reads
  // at start-up, it would be run there.
  const std::string name = "$(touch PWNED)";
  repo.write(name, "x");

  DriverSandbox sandbox;
  DriverClient driver(sandbox.options());
  const std::string top = repo.top.string();
  auto refused = driver.call("git_ignore", {{"root", top}, {"path", (repo.top / name).string()}, {"local", true}});
  // Here the call itself fails, with `error` at the top of the reply, unlike status or discard,
  // which put it inside their result.
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_FALSE(fs::exists(sourced / "exclude"));
  EXPECT_TRUE(fs::is_empty(sourced));

  // A dangling link creates nothing where it points either.
  fs::remove(repo.top / ".git/info");
  fs::create_directory_symlink(user_home / "made-by-us", repo.top / ".git/info");
  // The reply is not looked at; what counts is that the link's missing target was not created on
  // the way.
  driver.call("git_ignore", {{"root", top}, {"path", (repo.top / name).string()}, {"local", true}});
  EXPECT_FALSE(fs::exists(user_home / "made-by-us"));

  // A real info folder takes the line, and a missing one is made.
  fs::remove(repo.top / ".git/info");
  EXPECT_EQ(ok(driver.call("git_ignore", {{"root", top}, {"path", (repo.top / name).string()}, {"local", true}})),
            "/" + name);
  // The leading slash ties the pattern to the top folder, so a file of the same name deeper down
  // is not ignored. The call answers the same line it wrote.
  EXPECT_EQ(test::read_text(repo.top / ".git/info/exclude"), "/" + name + "\n");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::git
