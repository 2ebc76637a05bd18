// A save through quillmere-driver writes the file itself, as a direct write
// does: whatever a rename from a temporary file would break stays as it was.
// Each case runs as an ordinary user (through setpriv when the tests run as
// root); the bind mount lives in the driver's own mount namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::files {
namespace {
namespace fs = std::filesystem;
using test::ojson;

ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  std::string what;
  std::string name;  // below the project
  std::function<void(const fs::path&)> before = {};
  std::function<void(const fs::path&)> after = {};
};

TEST(SaveInPlace, EveryFileASaveMeetsKeepsWhatItIs) {
  test::DriverSandbox box;
  fs::path project = box.root / "project";
  fs::create_directories(project / "locked");
  const std::string long_ascii(250, 'n');
  std::string japanese;
  for (int i = 0; i < 72; ++i) japanese += "\xE3\x81\x82";  // 216 bytes
  bool xattrs = true;
  std::vector<Case> cases = {
      {"a 250-byte name", long_ascii + ".md"},
      {"a name of 72 Japanese characters", japanese + ".md"},
      {"a file in a folder the user may not write", "locked/notes.md"},
      {"a file with two names", "linked.md",
       [&](const fs::path& p) { fs::create_hard_link(p, project / "other-name.md"); },
       [&](const fs::path&) { EXPECT_EQ(test::read_text(project / "other-name.md"), "new text\n"); }},
      {"a file with an extended attribute", "tagged.md",
       [&](const fs::path& p) { xattrs = ::setxattr(p.c_str(), "user.qm.tag", "kept", 4, 0) == 0; },
       [&](const fs::path& p) {
         if (!xattrs) return;  // this file system keeps none
         char value[16] = {};
         EXPECT_EQ(::getxattr(p.c_str(), "user.qm.tag", value, sizeof value), 4);
         EXPECT_EQ(std::string(value), "kept");
       }},
  };
  std::map<std::string, ino_t> inodes;
  for (auto& c : cases) {
    fs::path path = project / c.name;
    test::write_text(path, "old text that is longer than the new one\n");
    ::chmod(path.c_str(), 0640);
    if (c.before) c.before(path);
  }
  test::DriverClient::Options options = box.options();
  const bool other_user = test::run_as_ordinary_user(options, {box.root.path()});
  ::chmod((project / "locked").c_str(), 0555);
  for (auto& c : cases) inodes[c.name] = inode_of(project / c.name);
  auto listing = names_in(project / "locked");
  test::DriverClient driver(options);
  for (auto& c : cases) {
    fs::path path = project / c.name;
    auto saved = driver.call("fs_write_file", {{"path", path.string()}, {"content", "new text\n"}});
    EXPECT_TRUE(saved.contains("ok")) << c.what << ": " << saved.dump();
    EXPECT_EQ(test::read_text(path), "new text\n") << c.what;
    EXPECT_EQ(inode_of(path), inodes[c.name]) << c.what;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
    if (other_user) EXPECT_EQ(st.st_uid, test::kOrdinaryUid) << c.what;
    if (c.after) c.after(path);
  }
  EXPECT_EQ(names_in(project / "locked"), listing);
  // A read-only file is still refused, and stays.
  test::write_text(project / "ro.md", "old");
  ::chmod((project / "ro.md").c_str(), 0444);
  if (other_user) ASSERT_EQ(::lchown((project / "ro.md").c_str(), test::kOrdinaryUid, test::kOrdinaryUid), 0);
  if (other_user || ::geteuid() != 0) {
    EXPECT_EQ(test::err(driver.call("fs_write_file", {{"path", (project / "ro.md").string()}, {"content", "new"}})),
              "Permission denied (os error 13)");
    EXPECT_EQ(test::read_text(project / "ro.md"), "old");
  }
  EXPECT_EQ(driver.finish(), 0);
  ::chmod((project / "locked").c_str(), 0755);
}

// A file bind-mounted over another (as containers and sandboxes do) saves:
// the mount is made inside the driver's own mount namespace.
TEST(SaveInPlace, ABindMountedFileSaves) {
  test::DriverSandbox box;
  fs::path project = box.root / "project";
  fs::create_directories(project);
  test::write_text(box.root / "source.md", "old\n");
  test::write_text(project / "mounted.md", "placeholder\n");
  test::DriverClient::Options options = box.options();
  auto skipped = test::run_in_private_mounts(
      options, "mount --bind '" + (box.root / "source.md").string() + "' '" + (project / "mounted.md").string() + "'");
  if (skipped) GTEST_SKIP() << *skipped;
  test::DriverClient driver(options);
  auto saved = driver.call("fs_write_file", {{"path", (project / "mounted.md").string()}, {"content", "new\n"}});
  EXPECT_TRUE(saved.contains("ok")) << saved.dump() << driver.stderr_text();
  EXPECT_EQ(driver.finish(), 0);
  // Outside the driver's namespace the mount is gone; the bytes went to the mounted file.
  EXPECT_EQ(test::read_text(box.root / "source.md"), "new\n");
  EXPECT_EQ(test::read_text(project / "mounted.md"), "placeholder\n");
}

}  // namespace
}  // namespace qm::files
