/*
 * Builds small trees in temporary directories and checks which files the search walk lists, in
 * what order, and how long a list stays cached. The rule tests go through walk(), which marks the
 * index stale, walks the tree and strips the root, so their expected lists hold relative paths.
 * The index sits behind free functions and outlives a single call, so a test that changes files
 * marks it stale or refreshes it before walking the same root again.
 */
#include "search/search_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::search {
namespace {
namespace fs = std::filesystem;

// A failed assertion returns from this helper only, and the calling test goes on. ftruncate sets
// the size without writing data, so the 2 MiB files cost little.
void touch(const fs::path& p, size_t size = 1) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The index of a fresh walk, as paths below the root.
std::vector<std::string> walk(const fs::path& root) {
  mark_search_index_stale();
  auto list = walk_search_files(root.string());
  std::vector<std::string> out;
  // The extra 1 drops the slash after the root, so the root must come without a trailing one.
  for (const auto& p : *list) out.push_back(p.substr(root.string().size() + 1));
  return out;
}

// Directory names match by case: node_modules goes, Node_Modules stays. A leading dot drops a
// directory (.github) but not a file (.env), and .png stays because it is a bare name with no
// extension.
TEST(SearchWalk, SkipRulesSizesDepthAndLinks) {
  test::TempDir dir;
  const fs::path r = dir.path();
  for (const char* name : {".env", "Makefile", ".png", "Node_Modules/in.js", "src/main.rs", "big/exact.txt",
                           ".github/ci.yml", "node_modules/x.js", "AppData/x.txt", "build/out.txt", "photo.PNG",
                           "archive.tar.gz", "yarn.lock", "big/over.txt"})
    touch(r / name);
  touch(r / "big/exact.txt", 2 * 1024 * 1024);
  // The size limit is inclusive: 2097152 bytes stay, 2097153 go.
  touch(r / "big/over.txt", 2 * 1024 * 1024 + 1);
  // The loop ends with d1/.../d14, so level15.txt is the 15th component and still listed, while
  // level16.txt, below d15, is the 16th and dropped.
  std::string deep = "d1";
  for (int i = 2; i <= 14; ++i) deep += "/d" + std::to_string(i);
  touch(r / deep / "level15.txt");
  touch(r / deep / "d15/level16.txt");
  fs::create_symlink(r / "Makefile", r / "file-link");
  fs::create_directory_symlink(r / "src", r / "dir-link");

  EXPECT_EQ(walk(r), (std::vector<std::string>{".env", ".png", "Makefile", "Node_Modules/in.js", "big/exact.txt",
                                               deep + "/level15.txt", "src/main.rs"}));
  EXPECT_TRUE(is_skipped_dir_name(".anything"));
  EXPECT_FALSE(is_skipped_dir_name("Build"));
  EXPECT_TRUE(is_skipped_file("/x/photo.PNG"));
  // Only the last component decides, not a directory that looks like an image.
  EXPECT_FALSE(is_skipped_file("/x/a.png/Makefile"));
}

TEST(SearchWalk, IgnoreFilesInAndOutOfGit) {
  test::TempDir dir;
  const fs::path r = dir / "repo";
  touch(r / "a.log");
  touch(r / "keep.log");
  touch(r / "b.tmp");
  touch(r / "sub/c.log");
  touch(r / "sub/d.txt");
  touch(r / "sub/e.txt");
  touch(r / "skipped/f.txt");
  test::write_text(r / ".gitignore", "*.log\nskipped/\n");
  test::write_text(r / ".ignore", "!keep.log\n*.tmp\n");
  test::write_text(r / "sub/.gitignore", "!c.log\nd.txt\n");
  // Outside Git only ".ignore" counts.
  EXPECT_EQ(walk(r), (std::vector<std::string>{".gitignore", ".ignore", "a.log", "keep.log", "skipped/f.txt",
                                               "sub/.gitignore", "sub/c.log", "sub/d.txt", "sub/e.txt"}));

  // A .git directory holding nothing but info is enough to switch the .gitignore rules on: a.log,
  // skipped/ and sub/d.txt now go, and e.txt goes through the exclude file.
  fs::create_directories(r / ".git/info");
  test::write_text(r / ".git/info/exclude", "e.txt\n");
  // ".ignore" beats ".gitignore" (keep.log), the deeper file beats the shallower (c.log).
  EXPECT_EQ(walk(r), (std::vector<std::string>{".gitignore", ".ignore", "keep.log", "sub/.gitignore", "sub/c.log"}));

  // A root below the working tree honours the files above it.
  EXPECT_EQ(walk(r / "sub"), (std::vector<std::string>{".gitignore", "c.log"}));

  // A ".git" file (a linked working tree) also makes a working tree.
  fs::remove_all(r / ".git");
  test::write_text(r / ".git", "gitdir: " + (dir / "elsewhere").string() + "\n");
  fs::create_directories(dir / "elsewhere/info");
  // Excluding the directory drops all of it, even c.log, which sub/.gitignore lets back in.
  test::write_text(dir / "elsewhere/info/exclude", "sub/\n");
  // The ".git" file is an ordinary file of the tree.
  EXPECT_EQ(walk(r), (std::vector<std::string>{".git", ".gitignore", ".ignore", "keep.log"}));
}

TEST(SearchWalk, KeepsTheShallowest20000InPathOrder) {
  test::TempDir dir;
  const fs::path r = dir.path();
  // Starting at 100000 gives the names equal width, so path order equals number order.
  for (int i = 0; i < 20000; ++i) touch(r / ("f" + std::to_string(100000 + i) + ".txt"));
  touch(r / "a/deeper.txt");
  auto files = walk(r);
  ASSERT_EQ(files.size(), 20000u);
  // The count is taken before the cut to 20000. The file cut is a/deeper.txt, although "a" sorts
  // before "f": depth decides first, path order only among equals.
  EXPECT_EQ(last_walk_collected(), 20001u);
  EXPECT_EQ(std::count(files.begin(), files.end(), "a/deeper.txt"), 0);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), path_order_less));

  fs::remove_all(r / "a");
  touch(r / "zz.txt");
  files = walk(r);
  ASSERT_EQ(files.size(), 20000u);
  EXPECT_EQ(files.back(), "f119999.txt");  // "zz.txt", last in path order, is the one left out
}

TEST(SearchWalk, CacheIsSharedUntilARefresh) {
  test::TempDir dir;
  touch(dir / "one.txt");
  mark_search_index_stale();
  auto first = walk_search_files(dir.path().string());
  EXPECT_EQ(walk_search_files(dir.path().string() + "/").get(), first.get());  // same root, no walk
  EXPECT_EQ(lookup_cached_index(dir.path().string()).get(), first.get());
  touch(dir / "two.txt");
  refresh_search_index();
  EXPECT_EQ(lookup_cached_index(dir.path().string()), nullptr);
  auto second = walk_search_files(dir.path().string());
  // The first list is still held, so the new one cannot have reused its address.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(first->size(), 1u);  // a held list never changes
}

TEST(SearchWalk, PathOrderIsByComponents) {
  // A plain string comparison would say the opposite, as '.' sorts before '/'. By components, "a"
  // is a prefix of "a.txt" and comes first.
  EXPECT_TRUE(path_order_less("/r/a/z.txt", "/r/a.txt"));
  EXPECT_TRUE(path_order_less("/r/B.txt", "/r/a.txt"));
  EXPECT_TRUE(path_order_less("/r/a", "/r/a/b"));
  EXPECT_FALSE(path_order_less("/r/a/b", "/r/a"));
}

}  // namespace
}  // namespace qm::search
