// The file commands through the real start-up (quillmere-driver).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::files {
namespace {
namespace fs = std::filesystem;
using test::ojson;

// A success answer becomes a string starting with "<ok: ", so comparing it with an expected
// message fails and prints the whole answer instead of tripping over a missing key.
std::string error_of(const ojson& answer) {
  return answer.contains("error") ? answer["error"].get<std::string>() : "<ok: " + answer.dump() + ">";
}
// Looks only at whether the key is there: a command that answers ok with null or false still
// counts as a success.
bool ok(const ojson& answer) { return answer.contains("ok"); }

// A fake xdg-open first on PATH: each call leaves one file holding its
// arguments, NUL-separated, put in place whole so that calls running at the
// same time never mix.
struct FakeOpener {
  test::TempDir dir;
  // Built from dir, so it must stay declared after it. Only finished records land here; the
  // half-written call.XXXXXX files lie one level up, where calls() does not look.
  fs::path log = dir / "calls";
  FakeOpener() {
    fs::create_directory(dir / "bin");
    fs::create_directory(log);
    // The final mv stays within one temporary folder, so it is a plain rename and a record appears
    // complete or not at all. The owner's execute bit is what lets the driver start the script.
    test::write_executable(dir / "bin/xdg-open",
                     "#!/bin/sh\nt=$(mktemp '" + (dir / "call.XXXXXX").string() +
                         "') || exit 1\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$t\"\nmv \"$t\" '" +
                         log.string() + "/'\n", fs::perms::owner_all);
  }
  // The real folders stay on PATH behind the fake because the script itself needs mktemp and mv.
  std::string path_env() const { return (dir / "bin").string() + ":/usr/bin:/bin"; }
  // Returns one argument list per call, in whatever order the directory yields them; with more
  // than one call, sort before comparing.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> argv;
      size_t pos = 0;
      // Every argument ends with a NUL, so the bytes "a\0b c\0" give {"a", "b c"}. Spaces and
      // newlines inside an argument survive, and so does an empty argument.
      for (size_t nul; (nul = record.find('\0', pos)) != std::string::npos; pos = nul + 1)
        argv.push_back(record.substr(pos, nul - pos));
      out.push_back(argv);
    }
    return out;
  }
};

// Member order matters: the driver is built last because its environment comes from env and
// opener, and it is destroyed first, before the folders it works in are removed.
class FsDriver : public testing::Test {
 protected:
  test::DriverSandbox env;
  test::TempDir work;
  FakeOpener opener;
  test::DriverClient driver{env.options({{"PATH", opener.path_env()},
                                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}})};
  // Joining does not normalise, so p("x/../a.txt") still carries its ".." to the driver and an
  // embedded NUL stays in the string.
  std::string p(const std::string& rel) const { return (work.path() / rel).string(); }
};

TEST_F(FsDriver, ListingReadsAndDataUrls) {
  fs::create_directory(p("empty"));
  fs::create_directories(p("t/src"));
  fs::create_directories(p("t/Docs"));
  test::write_text(p("t/b.txt"), "b");
  test::write_text(p("t/A.txt"), "a");
  fs::create_directory_symlink(p("t/src"), p("t/zlink"));

  // An empty folder must answer with an empty array, not null and not an error.
  EXPECT_EQ(driver.call("fs_list_dir", {{"path", p("empty")}})["ok"], ojson::array());
  EXPECT_EQ(error_of(driver.call("fs_list_dir", {{"path", p("t/b.txt")}})), "Not a directory: " + p("t/b.txt"));
  auto listing = driver.call("fs_list_dir", {{"path", p("t")}});
  ASSERT_TRUE(ok(listing)) << listing.dump();
  std::vector<std::string> order;
  for (const auto& e : listing["ok"]) order.push_back(e["name"]);
  // Folders come before everything else. zlink points at a folder but is listed as a link, so it
  // stands after the files.
  EXPECT_EQ(order, (std::vector<std::string>{"Docs", "src", "A.txt", "b.txt", "zlink"}));
  // Comparing the dumped text makes the exact written form count, so an extra field in the entry
  // would fail too. The size 1 is the single byte "a".
  EXPECT_EQ(listing["ok"][2].dump(),
            ojson({{"name", "A.txt"}, {"path", p("t") + "/A.txt"}, {"isDirectory", false}, {"size", 1}}).dump());
  EXPECT_EQ(listing["ok"][4]["isDirectory"], false);

  // In UTF-8 the byte E9 opens a three-byte character, and here nothing follows it, so the read
  // must fail rather than return replaced text.
  test::write_text(p("latin1.txt"), "caf\xE9");
  test::write_text(p("bom.txt"), "\xEF\xBB\xBFhi\r\n");
  EXPECT_EQ(error_of(driver.call("fs_read_file", {{"path", p("t")}})), "Is a directory: " + p("t"));
  EXPECT_EQ(error_of(driver.call("fs_read_file", {{"path", p("latin1.txt")}})),
            p("latin1.txt") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(driver.call("fs_read_file", {{"path", p("none.txt")}})),
            p("none.txt") + ": No such file or directory (os error 2)");
  // The byte order mark and the CRLF come back untouched, so text that is loaded and saved again
  // keeps its bytes.
  EXPECT_EQ(driver.call("fs_read_file", {{"path", p("bom.txt")}})["ok"], "\xEF\xBB\xBFhi\r\n");
  // The NUL is appended as a std::string because a C string would end at it. The message repeats
  // the path whole, NUL included.
  EXPECT_EQ(error_of(driver.call("fs_read_file", {{"path", p("a") + std::string(1, '\0')}})),
            p("a") + std::string(1, '\0') + ": paths cannot contain NUL bytes");

  // The media type follows the extension whatever its case. The content is the four bytes 89 50 4E
  // 47, which base64 writes as iVBORw==.
  test::write_text(p("Logo.PNG"), "\x89PNG");
  test::write_text(p("noext"), "");
  EXPECT_EQ(driver.call("fs_read_file_data_url", {{"path", p("Logo.PNG")}})["ok"], "data:image/png;base64,iVBORw==");
  // Without an extension the type falls back to application/octet-stream, and an empty file leaves
  // nothing after the comma.
  EXPECT_EQ(driver.call("fs_read_file_data_url", {{"path", p("noext")}})["ok"], "data:application/octet-stream;base64,");
  // Unlike fs_read_file, this command reports the bare system error without the path in front.
  EXPECT_EQ(error_of(driver.call("fs_read_file_data_url", {{"path", p("gone.png")}})),
            "No such file or directory (os error 2)");

  EXPECT_EQ(driver.call("fs_exists", {{"path", p("gone.png")}})["ok"], false);
  // noext does exist, so a path cut short at the NUL would wrongly answer true.
  EXPECT_EQ(driver.call("fs_exists", {{"path", p("noext") + std::string(1, '\0')}})["ok"], false);
  EXPECT_EQ(driver.call("fs_exists", {{"path", p("t/zlink")}})["ok"], true);
}

TEST_F(FsDriver, WritesKeepModeAndLinksAndNewFilesRefreshTheIndex) {
  fs::create_directory(p("proj"));
  test::write_text(p("proj/a.txt"), "old");
  // 0640 is unlikely to be the default mode of a new file, so a save that lost the old mode would
  // show up below.
  ASSERT_EQ(::chmod(p("proj/a.txt").c_str(), 0640), 0);
  fs::create_symlink(p("proj/a.txt"), p("proj/link.md"));
  // Answers with the number of files indexed under proj. Through the test it goes 1, 1, 2, 3, 2:
  // new.txt adds one, empty.txt another, and deleting deep takes one back. The folders themselves
  // are not counted.
  auto count = [&] { return driver.call("fs_refresh_search_index", {{"root", p("proj")}})["ok"]; };
  EXPECT_EQ(count(), 1);  // the link is not listed

  // The write goes through the link: link.md has to remain a link while a.txt behind it receives
  // the new text.
  ASSERT_TRUE(ok(driver.call("fs_write_file", {{"path", p("proj/link.md")}, {"content", "new"}})));
  EXPECT_TRUE(fs::is_symlink(p("proj/link.md")));
  EXPECT_EQ(test::read_text(p("proj/a.txt")), "new");
  struct stat st{};
  ASSERT_EQ(::stat(p("proj/a.txt").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-user-id,
  // set-group-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(count(), 1);  // an overwrite leaves the index alone

  // Neither deep nor deep/er exists yet; a write creates the missing parents, which fs_create_file
  // refuses to do in the next test.
  ASSERT_TRUE(ok(driver.call("fs_write_file", {{"path", p("proj/deep/er/new.txt")}, {"content", "x"}})));
  EXPECT_EQ(test::read_text(p("proj/deep/er/new.txt")), "x");
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(ok(driver.call("fs_create_file", {{"path", p("proj/empty.txt")}})));
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(ok(driver.call("fs_delete", {{"path", p("proj/deep")}})));
  EXPECT_EQ(count(), 2);
  for (const auto& e : fs::directory_iterator(p("proj"))) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(FsDriver, PathRuleAndAlreadyExists) {
  // One path for each way to break the rule: relative, a ".." component, empty, and a "~" that
  // nobody expands. The folder x does not exist, yet the answer must be about the path's form.
  for (const std::string& bad : std::vector<std::string>{"rel/a.txt", p("x/../a.txt"), "", "~/a"}) {
    for (const char* cmd : {"fs_create_file", "fs_create_dir", "fs_delete", "fs_reveal", "fs_open_default"})
      EXPECT_EQ(error_of(driver.call(cmd, {{"path", bad}})), "Path must be absolute and contain no \"..\"") << cmd << bad;
    // Both ends are checked. z does not exist either, and the rule's message must win over a
    // missing source.
    for (const char* cmd : {"fs_rename", "fs_copy"}) {
      EXPECT_EQ(error_of(driver.call(cmd, {{"from", bad}, {"to", p("z")}})),
                "Path must be absolute and contain no \"..\"");
      EXPECT_EQ(error_of(driver.call(cmd, {{"from", p("z")}, {"to", bad}})),
                "Path must be absolute and contain no \"..\"");
    }
  }
  test::write_text(p("f.txt"), "f");
  fs::create_directory(p("d"));
  fs::create_symlink(p("missing-target"), p("dangling"));
  EXPECT_EQ(error_of(driver.call("fs_create_file", {{"path", p("f.txt")}})), "\"f.txt\" already exists");
  // A dangling link still occupies its name. Following it would find nothing there, and creating
  // through it would make missing-target, which the next check rules out.
  EXPECT_EQ(error_of(driver.call("fs_create_file", {{"path", p("dangling")}})), "\"dangling\" already exists");
  EXPECT_FALSE(fs::exists(p("missing-target")));
  EXPECT_EQ(error_of(driver.call("fs_create_file", {{"path", p("nofolder/x.txt")}})),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(p("nofolder")));
  EXPECT_EQ(error_of(driver.call("fs_create_dir", {{"path", p("f.txt")}})), "\"f.txt\" already exists");
  // Creates the whole chain x, x/y and x/y/z in one call, unlike fs_create_file, which needs its
  // folder to exist.
  ASSERT_TRUE(ok(driver.call("fs_create_dir", {{"path", p("x/y/z")}})));
  EXPECT_TRUE(fs::is_directory(p("x/y/z")));
  // An existing folder as the target is a clash; the file is not moved inside it as the mv command
  // would do.
  EXPECT_EQ(error_of(driver.call("fs_rename", {{"from", p("f.txt")}, {"to", p("d")}})), "\"d\" already exists");
  EXPECT_EQ(error_of(driver.call("fs_copy", {{"from", p("d")}, {"to", p("f.txt")}})), "\"f.txt\" already exists");
  // The same path in another spelling: nothing moves.
  EXPECT_TRUE(ok(driver.call("fs_rename", {{"from", p("f.txt")}, {"to", work.path().string() + "//./f.txt/"}})));
  ASSERT_TRUE(ok(driver.call("fs_rename", {{"from", p("f.txt")}, {"to", p("g.txt")}})));
  EXPECT_EQ(test::read_text(p("g.txt")), "f");
  EXPECT_FALSE(fs::exists(p("f.txt")));
}

TEST_F(FsDriver, IntoItselfAndLinksInCopiesAndDeletes) {
  fs::create_directories(p("src/sub"));
  test::write_text(p("src/sub/a.txt"), "a");
  test::write_text(p("outside.txt"), "keep");
  fs::create_symlink(p("outside.txt"), p("src/link.txt"));
  fs::create_directory_symlink(p("src"), p("alias"));
  test::write_text(p("src/tool"), "#!/bin/sh\n");
  // Sets the set-user-id bit on top of 0755, so that the copy further down can show it is dropped.
  ASSERT_EQ(::chmod(p("src/tool").c_str(), 04755), 0);

  EXPECT_EQ(error_of(driver.call("fs_rename", {{"from", p("src")}, {"to", p("src/old")}})),
            "Cannot move a folder into itself");
  EXPECT_EQ(error_of(driver.call("fs_copy", {{"from", p("src")}, {"to", p("src/copy")}})),
            "Cannot copy a folder into itself");
  // Through a link to the source: caught by the folder's identity, nothing created.
  EXPECT_EQ(error_of(driver.call("fs_copy", {{"from", p("src")}, {"to", p("alias/inner/copy")}})),
            "Cannot copy a folder into itself");
  // alias/inner is src/inner on disk. A copy makes missing parents, as dst/nested shows below, so
  // the refusal has to come before that step.
  EXPECT_FALSE(fs::exists(p("src/inner")));
  EXPECT_FALSE(fs::exists(p("src/copy")));

  // When the source itself is a link, the command answers ok but copies nothing.
  ASSERT_TRUE(ok(driver.call("fs_copy", {{"from", p("alias")}, {"to", p("alias-copy")}})));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("alias-copy"))));
  ASSERT_TRUE(ok(driver.call("fs_copy", {{"from", p("src")}, {"to", p("dst/nested")}})));
  EXPECT_EQ(test::read_text(p("dst/nested/sub/a.txt")), "a");
  // Links inside the tree are skipped too. symlink_status looks at the name itself; a plain exists
  // would follow a link and miss one that dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("dst/nested/link.txt"))));
  struct stat st{};
  ASSERT_EQ(::stat(p("dst/nested/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-id on the copy

  // Deleting a link removes just the link; the folder it points at keeps its contents.
  ASSERT_TRUE(ok(driver.call("fs_delete", {{"path", p("alias")}})));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("alias"))));
  EXPECT_TRUE(fs::exists(p("src/sub/a.txt")));
  // The trailing slash is accepted, and the tree goes with everything in it. src/link.txt is
  // removed as a link, so outside.txt survives.
  ASSERT_TRUE(ok(driver.call("fs_delete", {{"path", p("src") + "/"}})));
  EXPECT_FALSE(fs::exists(p("src")));
  EXPECT_EQ(test::read_text(p("outside.txt")), "keep");
  EXPECT_EQ(error_of(driver.call("fs_delete", {{"path", p("src")}})), "No such file or directory (os error 2)");

  EXPECT_EQ(error_of(driver.call("fs_delete", {{"path", "/"}})), "Refusing to delete a drive root");
  // The parent of the home folder is refused as well, since deleting it would take the home folder
  // along.
  for (const std::string& refused : std::vector<std::string>{"/tmp", env.home.string(), env.home.parent_path().string()})
    EXPECT_EQ(error_of(driver.call("fs_delete", {{"path", refused}})), "Refusing to delete a system or home folder")
        << refused;
  EXPECT_TRUE(fs::exists(env.home));
}

TEST_F(FsDriver, RenameOntoAHardLinkAndFoldersBelowAFile) {
  test::write_text(p("a.txt"), "same");
  ASSERT_EQ(::link(p("a.txt").c_str(), p("b.txt").c_str()), 0);
  // Two names of one file: the move would do nothing, so it is another item.
  EXPECT_EQ(error_of(driver.call("fs_rename", {{"from", p("a.txt")}, {"to", p("b.txt")}})), "\"b.txt\" already exists");
  EXPECT_TRUE(fs::exists(p("a.txt")));
  EXPECT_TRUE(fs::exists(p("b.txt")));
  // Its own path spelt through a linked folder is still the same entry.
  fs::create_directory_symlink(work.path(), p("via"));
  // Sharing an inode is not enough to be the same entry, as b.txt showed. Here the real folder and
  // the final name match as well, so the rename succeeds and changes nothing.
  EXPECT_TRUE(ok(driver.call("fs_rename", {{"from", p("a.txt")}, {"to", p("via/a.txt")}})));
  EXPECT_TRUE(fs::exists(p("a.txt")));

  // A file in the middle of the path gives the system's own error, not "already exists", however
  // many levels are missing below it.
  EXPECT_EQ(error_of(driver.call("fs_create_dir", {{"path", p("a.txt/sub")}})), "Not a directory (os error 20)");
  EXPECT_EQ(error_of(driver.call("fs_create_dir", {{"path", p("a.txt/sub/deeper")}})), "Not a directory (os error 20)");
  EXPECT_EQ(test::read_text(p("a.txt")), "same");
}

// A tree holding a mount point: a tmpfs and a bind mount of a folder outside
// the tree, made in a mount namespace of the driver's own.
TEST(FsDriverMounts, DeleteNeverCrossesAMountPoint) {
  const bool root = ::geteuid() == 0;
  // Private propagation keeps the mounts made later from spreading back into the namespace the
  // tests run in.
  std::vector<std::string> unshare = {"-m", "--propagation", "private"};
  // An ordinary user may not mount; -r maps the user to root inside a new user namespace, where
  // mounting is permitted.
  if (!root) unshare.insert(unshare.begin(), "-r");
  {
    std::vector<std::string> probe = unshare;
    probe.insert(probe.end(), {"--", "true"});
    auto tried = run_process({.program = "unshare", .args = probe});
    // Covers both failures: unshare could not be started at all, or it ran and was denied the
    // namespace.
    if (!tried || !tried->status.success())
      GTEST_SKIP() << "no mount namespace here (needs root or user namespaces): "
                   << (tried ? tried->err : tried.error().message);
  }
  test::DriverSandbox env;
  test::TempDir work;
  auto p = [&](const std::string& rel) { return (work.path() / rel).string(); };
  fs::create_directories(p("tree/tmp"));
  // This mount point sits two levels down, so looking at the tree's direct children alone would
  // not find it.
  fs::create_directories(p("tree/deep/bound"));
  fs::create_directories(p("tree/plain/sub"));
  fs::create_directories(p("outside"));
  test::write_text(p("outside/keep.txt"), "keep");
  test::write_text(p("tree/file.txt"), "tree");
  test::write_text(p("tree/plain/sub/x.txt"), "x");
  // The && chain means the driver starts only once both mounts are made. With sh -c, the first
  // argument after the script becomes $0, here the driver's path, and exec lets it take the
  // shell's place.
  const std::string script = "mount -t tmpfs quillmere-test '" + p("tree/tmp") + "' && echo kept > '" +
                             p("tree/tmp/inside.txt") + "' && mount --bind '" + p("outside") + "' '" +
                             p("tree/deep/bound") + "' && exec \"$0\"";
  std::vector<std::string> args = unshare;
  args.insert(args.end(), {"--", "sh", "-c", script, std::string(QUILLMERE_BUILD_DIR) + "/quillmere-driver"});
  auto options = env.options({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  options.executable = "/usr/bin/unshare";
  options.args = args;
  test::DriverClient driver(options);
  // Asked through the driver because the mounts exist only in its namespace; from the test process
  // tree/tmp looks empty.
  ASSERT_EQ(driver.call("fs_exists", {{"path", p("tree/tmp/inside.txt")}})["ok"], true) << "mounts not made";

  // Either mount may be met first, as the order in which a folder is read is not fixed.
  std::string refused = error_of(driver.call("fs_delete", {{"path", p("tree")}}));
  EXPECT_TRUE(refused == "Refusing to delete across a mount point: " + p("tree/tmp") ||
              refused == "Refusing to delete across a mount point: " + p("tree/deep/bound"))
      << refused;
  EXPECT_EQ(error_of(driver.call("fs_delete", {{"path", p("tree/deep")}})),
            "Refusing to delete across a mount point: " + p("tree/deep/bound"));
  // The path to delete may itself be the mount point; that is refused just like one further down.
  EXPECT_EQ(error_of(driver.call("fs_delete", {{"path", p("tree/tmp")}})),
            "Refusing to delete across a mount point: " + p("tree/tmp"));
  // Nothing was deleted, inside the mounts or beside them.
  EXPECT_EQ(test::read_text(p("outside/keep.txt")), "keep");
  EXPECT_EQ(test::read_text(p("tree/file.txt")), "tree");
  EXPECT_EQ(driver.call("fs_exists", {{"path", p("tree/tmp/inside.txt")}})["ok"], true);
  EXPECT_EQ(driver.call("fs_exists", {{"path", p("tree/deep/bound/keep.txt")}})["ok"], true);
  // A folder beside the mounts goes as before; so does a file inside a mount.
  EXPECT_TRUE(ok(driver.call("fs_delete", {{"path", p("tree/plain")}})));
  EXPECT_FALSE(fs::exists(p("tree/plain")));
  EXPECT_TRUE(ok(driver.call("fs_delete", {{"path", p("tree/tmp/inside.txt")}})));
}

TEST_F(FsDriver, OpenAndRevealStartOnlyAllowedFiles) {
  // The last two names are meant to open: one has a space and a quote that must arrive inside a
  // single argument, the other is a leading dot with no extension.
  for (const char* name : {"Setup.EXE", "run.tar.cmd", "app.desktop", "script", "a b\"c.txt", ".exe"})
    test::write_text(p(name), "x");
  fs::create_directory(p("tool.app"));
  // script has no extension to judge by, so the execute bit alone must get it refused.
  ASSERT_EQ(::chmod(p("script").c_str(), 0755), 0);
  for (const char* name : {"Setup.EXE", "run.tar.cmd", "app.desktop", "script"})
    EXPECT_EQ(error_of(driver.call("fs_open_default", {{"path", p(name)}})),
              "Won't launch an executable or script from the file tree")
        << name;
  EXPECT_EQ(error_of(driver.call("fs_open_default", {{"path", p("vanished")}})), "Path no longer exists");
  EXPECT_EQ(error_of(driver.call("fs_reveal", {{"path", p("vanished")}})), "Path no longer exists");
  // Records are never cleared, so the counts below, 1 and then 4, rely on no refused call having
  // left one.
  EXPECT_TRUE(opener.calls().empty());

  ASSERT_TRUE(ok(driver.call("fs_open_default", {{"path", p("a b\"c.txt")}})));
  // The answer can arrive before the opener has written its record, hence the wait.
  ASSERT_TRUE(test::wait_until([&] { return opener.calls().size() == 1; }));
  EXPECT_EQ(opener.calls()[0], std::vector<std::string>{p("a b\"c.txt")});
  // A folder opens even with a program-like name.
  ASSERT_TRUE(ok(driver.call("fs_open_default", {{"path", p("tool.app")}})));
  ASSERT_TRUE(ok(driver.call("fs_open_default", {{"path", p(".exe")}})));
  // No session bus here: the item's folder is opened instead.
  ASSERT_TRUE(ok(driver.call("fs_reveal", {{"path", p("Setup.EXE")}})));
  ASSERT_TRUE(test::wait_until([&] { return opener.calls().size() == 4; }));
  auto calls = opener.calls();
  std::sort(calls.begin(), calls.end());
  // Setup.EXE may be revealed though not opened, and only its folder reaches the opener. Sorted,
  // that folder comes first as a prefix of the others, then ".", "a" and "t".
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {work.path().string()}, {p(".exe")}, {p("a b\"c.txt")}, {p("tool.app")}}));
}

}  // namespace
}  // namespace qm::files

namespace qm::files {
namespace {

TEST(FsDriverWithoutOpener, AMissingOpenerIsProgramNotFound) {
  test::DriverSandbox env;
  test::TempDir work;
  test::TempDir empty_path;
  test::write_text(work / "a.txt", "a");
  // PATH holds one empty folder, so no opener can be found. The file exists and is an allowed
  // kind, which leaves the missing program as the only reason to fail.
  test::DriverClient driver(env.options({{"PATH", empty_path.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}));
  EXPECT_EQ(driver.call("fs_open_default", {{"path", (work / "a.txt").string()}})["error"], "program not found");
  // Without a session bus, revealing falls back on the same opener and so ends in the same error.
  EXPECT_EQ(driver.call("fs_reveal", {{"path", (work / "a.txt").string()}})["error"], "program not found");
}

}  // namespace
}  // namespace qm::files
