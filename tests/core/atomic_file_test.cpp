#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/atomic_file.h"
#include "support/test_support.h"

namespace qm {
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesKeepsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto target = dir / "settings.json";
  test::write_text(target, "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(atomic_write_file(target, "new text"));
  EXPECT_EQ(test::read_text(target), "new text");
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, WritesThroughSymlinkAndKeepsTheLink) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  test::write_text(dir / "real" / "file.json", "a");
  fs::create_symlink("real/file.json", dir / "link.json");
  ASSERT_TRUE(atomic_write_file(dir / "link.json", "b"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test::read_text(dir / "real" / "file.json"), "b");
}

TEST(AtomicFile, ReplacesTheLinkItselfWhenAsked) {
  test::TempDir dir;
  test::write_text(dir / "target.json", "a");
  ::chmod((dir / "target.json").c_str(), 0644);
  fs::create_symlink(dir / "target.json", dir / "link.json");
  AtomicWriteOptions options;
  options.new_mode = 0600;
  options.replace_links = true;
  ASSERT_TRUE(atomic_write_file(dir / "link.json", "b", options));
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(test::read_text(dir / "link.json"), "b");
  EXPECT_EQ(test::read_text(dir / "target.json"), "a");
  struct stat st{};
  ::stat((dir / "link.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // the new file's own mode, not the link target's
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  test::TempDir dir;
  auto missing = dir / "no-such-folder" / "x.json";
  auto r = atomic_write_file(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0);
}

TEST(AtomicFile, TemporaryNamePattern) {
  test::TempDir dir;
  // A pattern without a unique part collides with an existing file: O_EXCL refuses it.
  test::write_text(dir / "fixed.tmp", "someone else's");
  auto r = atomic_write_file(dir / "t.json", "x", {.temp_pattern = "fixed.tmp"});
  EXPECT_FALSE(r);
  EXPECT_EQ(test::read_text(dir / "fixed.tmp"), "someone else's");
  EXPECT_TRUE(atomic_write_file(dir / "t.json", "x", {.temp_pattern = "t.{uuid}.tmp"}));
}

}  // namespace qm
