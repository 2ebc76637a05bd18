/*
 * Lists a real temporary folder through an open descriptor and checks the entries, then checks the
 * sort order on entries made by hand. Listing and sorting are separate steps, so a caller must
 * sort the result itself. Sorting works on keys that hold a lower-cased name, a folder flag and
 * the original position, which settles ties.
 */
#include "common/filesystem/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::files {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<FsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FolderListing, ListsWithoutOpeningAndSortsFoldersFirstByLowerCasedName) {
  test::TempDir dir;
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "Docs");
  test::write_text(dir / "b.txt", "bb");
  test::write_text(dir / "A.txt", "a");
  test::write_text(dir / ".hidden", "");
  fs::create_directory_symlink(dir / "src", dir / "link");
  // Not valid UTF-8: listed with U+FFFD.
  test::write_text(dir / std::string("bad\xff.txt"), "");

  // The caller opens the descriptor and closes it again after the listing.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto entries = list_folder_entries(fd, dir.path().string());
  ::close(fd);
  sort_fs_entries(entries);
  // Folders lead, then names in lower-cased byte order: "b.txt" precedes "bad" because a dot sorts
  // before "a". The link to a folder sorts among the files.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"Docs", "src", ".hidden", "A.txt", "b.txt", "bad\xEF\xBF\xBD.txt", "link"}));
  for (const auto& e : entries) {
    // The path uses the listed name, so the undecodable file has U+FFFD in its path too.
    EXPECT_EQ(e.path, (dir.path() / e.name).string());
    if (e.name == "b.txt") {
      EXPECT_EQ(e.size, std::optional<uint64_t>(2));
    }
    if (e.name == "Docs") {
      EXPECT_EQ(e.size, std::optional<uint64_t>(0));
    }
    EXPECT_EQ(e.is_directory, e.name == "Docs" || e.name == "src") << e.name;  // a link to a folder is not one
  }
}

TEST(FolderListing, SortKeysUseFullLowerCasingThenPosition) {
  // "İ" lower-cases to "i̇" (two characters); "ẞ" to "ß"; equal names keep their order.
  std::vector<FsEntry> entries = {{"b", "", false, 0}, {"\xC4\xB0x", "", false, 0}, {"a", "", false, 0},
                                  {"A", "", false, 0}, {"\xE1\xBA\x9E", "", false, 0}, {"ab", "", false, 0}};
  auto keys = folder_entry_sort_keys(entries);
  EXPECT_EQ(keys[1].lower_name, "i\xCC\x87x");
  EXPECT_EQ(keys[4].lower_name, "\xC3\x9F");
  sort_fs_entries(entries);
  // "a" and "A" have equal keys and keep their input order. The last two sort by the first bytes
  // of their lower-cased forms, "i" and then 0xC3.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"a", "A", "ab", "b", "\xC4\xB0x", "\xE1\xBA\x9E"}));

  // The insertion step and the full sort agree (more than 20 keys takes the full sort).
  std::vector<FsEntry> many;
  // Every fourth entry is a folder and the letters run backwards from "z", so both sorts have to
  // move entries.
  for (int i = 0; i < 30; ++i) many.push_back({std::string(1, static_cast<char>('z' - i % 26)) + std::to_string(i % 3), "", i % 4 == 0, 0});
  auto k1 = folder_entry_sort_keys(many), k2 = k1;
  sort_folder_entries(k1);
  sort_folder_entries_insertion_step(k2);
  // Positions identify the original entries, so equal positions mean the same order and not just
  // equal names.
  for (size_t i = 0; i < k1.size(); ++i) EXPECT_EQ(k1[i].position, k2[i].position);
  EXPECT_FALSE(k1.front().not_folder);
}

}  // namespace
}  // namespace qm::files
