// The file commands on what is not an ordinary file, through quillmere-driver:
// a FIFO of the test's own answers at once, a link to one is never written over,
// and a save changes a file's bytes and nothing else about it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::files {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ojson;

mode_t kind_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

struct SpecialFiles : ::testing::Test {
  test::DriverSandbox env;
  test::TempDir work;
  test::DriverClient driver{env.options()};
  fs::path p(const std::string& rel) const { return work.path() / rel; }
};

TEST_F(SpecialFiles, ReadingAFifoAnswersAtOnce) {
  ASSERT_EQ(::mkfifo(p("pipe.png").c_str(), 0600), 0);
  fs::create_symlink(p("pipe.png"), p("link.txt"));
  const std::string sentence = p("pipe.png").string() + " is not a regular file";
  // More calls than the blocking pool has threads: none may be kept.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(test::err(driver.call("fs_read_file", {{"path", p("pipe.png").string()}}, "main", 5s)), sentence);
    EXPECT_EQ(test::err(driver.call("fs_read_file_data_url", {{"path", p("pipe.png").string()}}, "main", 5s)),
              sentence);
  }
  EXPECT_EQ(test::err(driver.call("fs_read_file", {{"path", p("link.txt").string()}}, "main", 5s)),
            p("link.txt").string() + " is not a regular file");
  test::write_text(p("plain.txt"), "still read");
  EXPECT_EQ(test::ok(driver.call("fs_read_file", {{"path", p("plain.txt").string()}}, "main", 5s)), "still read");
  EXPECT_EQ(kind_of(p("pipe.png")), S_IFIFO);
  EXPECT_EQ(driver.finish(), 0);
}

TEST_F(SpecialFiles, SavingNeverReplacesWhatALinkPointsAtUnlessItIsARegularFile) {
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  fs::create_symlink(p("pipe"), p("notes.md"));
  EXPECT_EQ(test::err(driver.call("fs_write_file", {{"path", p("notes.md").string()}, {"content", "x"}}, "main", 5s)),
            p("notes.md").string() + " is not a regular file");
  EXPECT_EQ(test::err(driver.call("fs_write_file", {{"path", p("pipe").string()}, {"content", "x"}}, "main", 5s)),
            p("pipe").string() + " is not a regular file");
  EXPECT_EQ(kind_of(p("pipe")), S_IFIFO);
  EXPECT_EQ(kind_of(p("notes.md")), S_IFLNK);
  for (const auto& e : fs::directory_iterator(work.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(driver.finish(), 0);
}

// Every name of a hard-linked file sees the new text, and the owner and group
// stay (given away first when the test runs as root).
TEST_F(SpecialFiles, SavingKeepsHardLinksOwnerAndGroup) {
  test::write_text(p("a.txt"), "old");
  fs::create_hard_link(p("a.txt"), p("b.txt"));
  ASSERT_TRUE(test::ok(driver.call("fs_write_file", {{"path", p("a.txt").string()}, {"content", "new"}})).is_null());
  EXPECT_EQ(test::read_text(p("b.txt")), "new");

  test::write_text(p("theirs.txt"), "old");
  ::chmod(p("theirs.txt").c_str(), 0666);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p("theirs.txt").c_str(), 4242, 4343), 0);
  }
  ASSERT_TRUE(test::ok(driver.call("fs_write_file", {{"path", p("theirs.txt").string()}, {"content", "new"}})).is_null());
  struct stat st{};
  ASSERT_EQ(::stat(p("theirs.txt").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  }
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(test::read_text(p("theirs.txt")), "new");

  if (!root) {  // root may write a read-only file, as a direct write would
    test::write_text(p("locked.txt"), "old");
    ::chmod(p("locked.txt").c_str(), 0444);
    EXPECT_EQ(test::err(driver.call("fs_write_file", {{"path", p("locked.txt").string()}, {"content", "new"}})),
              "Permission denied (os error 13)");
    EXPECT_EQ(test::read_text(p("locked.txt")), "old");
  }
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace qm::files
