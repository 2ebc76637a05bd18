// Saving with version checks and backups, and reading snapshots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "common/filesystem/file_write_lock.h"
#include "core/sha256.h"
#include "documents/document_write.h"
#include "provider_fixtures.h"

namespace qm::documents {
namespace {

using qm::test::read_text;
using qm::test::TempDir;
using qm::test::write_text;
namespace fs = std::filesystem;

// A folder that does not exist counts as 0, since directory_iterator would throw on it. Subfolders
// are counted but not entered.
size_t count_files(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
// Follows links, and keeps the setuid, setgid and sticky bits in the result. A failed stat gives
// 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// Turns both outcomes into one text, so a single comparison shows either the error or, after
// "saved ", the new version.
std::string error_of(const std::variant<std::string, SaveError>& r) {
  auto* e = std::get_if<SaveError>(&r);
  return e ? save_error_message(*e) : "saved " + std::get<std::string>(r);
}

constexpr const char* kChanged =
    "The file changed on disk since it was opened. Reload it before saving; your edits were not written.";

TEST(DocumentSave, BackupsModeLinksAndVersions) {
  TempDir tmp;
  fs::path backups = tmp / "app" / "document-backups";
  fs::path doc = tmp / "w" / "Budget.xlsx";
  fs::create_directories(doc.parent_path());
  write_text(doc, "v0");
  ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
  fs::create_symlink("Budget.xlsx", tmp / "w" / "link.xlsx");

  std::string version = sha256_hex("v0");
  // Each save backs up the content it replaces, so six saves make backups of v0 to v5. Five are
  // kept for a document, so v0 is dropped and v1 becomes the oldest. Odd rounds use the document's
  // path, even rounds the link.
  for (int i = 1; i <= 6; ++i) {
    std::string content = "v" + std::to_string(i);
    // Through the link every other time: one document, one backup key.
    fs::path via = i % 2 ? doc : tmp / "w" / "link.xlsx";
    auto saved = save_document(via.string(), version, content, backups);
    ASSERT_TRUE(std::holds_alternative<std::string>(saved)) << error_of(saved);
    // The next round must name the version just returned, or it would be refused as changed on
    // disk.
    version = std::get<std::string>(saved);
    EXPECT_EQ(version, sha256_hex(content));
  }
  EXPECT_EQ(read_text(doc), "v6");
  EXPECT_EQ(mode_of(doc), 0640u);
  // The link is still a link: the save wrote to its target.
  EXPECT_TRUE(fs::is_symlink(tmp / "w" / "link.xlsx"));
  EXPECT_EQ(count_files(backups), 5u);
  EXPECT_EQ(mode_of(backups), 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups)) {
    EXPECT_EQ(mode_of(e.path()), 0600u);
    names.push_back(e.path().filename());
  }
  // The names begin with fifteen zero-padded digits, so sorting them as text also sorts them by
  // number, lowest first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(read_text(backups / names.front()), "v1");  // v0 was the oldest, and went
  // Past the 15 digits the name holds the backup key, made from the canonical path; that is why
  // saves through the link count towards the same five.
  EXPECT_EQ(names.front().substr(15), "-" + backup_key(fs::canonical(doc).string()) + "-Budget.xlsx");
  EXPECT_EQ(count_files(tmp / "w"), 2u);  // no temporary file left

  // An upper-case version is another version: nothing is written anywhere.
  std::string upper = version;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_of(save_document(doc.string(), upper, "x", backups)), kChanged);
  EXPECT_EQ(read_text(doc), "v6");
  EXPECT_EQ(count_files(backups), 5u);

  EXPECT_EQ(error_of(save_document((tmp / "w" / "none").string(), version, "x", backups)),
            "Could not save: No such file or directory (os error 2). The original was not changed.");
  EXPECT_EQ(error_of(save_document(doc.string(), version, std::string(kMaxDocumentBytes + 1, 'a'), backups)),
            "Could not save: the document is larger than 32 MiB. The original was not changed.");
  fs::path fifo = tmp / "w" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(save_document(fifo.string(), version, "x", backups)),
            "Could not save: not a document Quillmere can save. The original was not changed.");

  // A read-only folder refuses the replacement: "locked", and the document stays.
  if (::geteuid() != 0) {
    // Replacing a file needs write permission on its folder, which 0500 takes away. Root is not
    // bound by it, hence the check above. The mode is put back before the results are read.
    ASSERT_EQ(::chmod((tmp / "w").c_str(), 0500), 0);
    auto r = save_document(doc.string(), version, "v7", backups);
    ::chmod((tmp / "w").c_str(), 0700);
    EXPECT_FALSE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(read_text(doc), "v6");
  }
}

// A document save waits for the file tree's text save: one lock serves both.
TEST(DocumentSave, SharesTheTextSaveLock) {
  TempDir tmp;
  fs::path doc = tmp / "Book.xlsx";
  write_text(doc, "v0");
  // The lock must be held before the thread starts, or the save could finish first.
  std::unique_lock held(files::file_write_lock());
  // std::launch::async forces a thread of its own; a deferred call would report deferred instead
  // of timeout below.
  auto save = std::async(std::launch::async, [&] { return save_document(doc.string(), sha256_hex("v0"), "v1", tmp / "backups"); });
  // While the text save holds the lock the document stays as it was.
  EXPECT_EQ(save.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(read_text(doc), "v0");
  // Must come before save.get(), which would otherwise wait for a lock that this thread holds.
  held.unlock();
  EXPECT_EQ(error_of(save.get()), "saved " + sha256_hex("v1"));
  EXPECT_EQ(read_text(doc), "v1");
}

// A link to a FIFO of the test's own is refused and stays; a hard-linked
// document is saved in place, so its other name sees the new bytes.
TEST(DocumentSave, SpecialFilesAndHardLinks) {
  TempDir tmp;
  fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, tmp / "Book.xlsx");
  auto refused = save_document((tmp / "Book.xlsx").string(), sha256_hex(""), "x", tmp / "backups");
  EXPECT_TRUE(std::holds_alternative<SaveError>(refused));
  struct stat st{};
  // Looks at the pipe itself: a save that had put a regular file in its place would show here.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  write_text(tmp / "a.xlsx", "v0");
  // Both names share one inode. Renaming a new file over a.xlsx would move only that name and
  // leave "v0" under b.xlsx, so the bytes have to be written into the existing file.
  fs::create_hard_link(tmp / "a.xlsx", tmp / "b.xlsx");
  EXPECT_EQ(error_of(save_document((tmp / "a.xlsx").string(), sha256_hex("v0"), "v1", tmp / "backups")),
            "saved " + sha256_hex("v1"));
  EXPECT_EQ(read_text(tmp / "b.xlsx"), "v1");
}

TEST(DocumentSave, RetentionOverAllDocumentsAndNames) {
  TempDir tmp;
  fs::path backups = tmp / "b";
  fs::create_directories(backups);
  // The save adds one backup to these 205, and the 206 are cut to 200, beginning with number 1000.
  // The 205 share another key than the saved document's, and this save does not apply the limit of
  // five per document to them.
  for (int i = 0; i < 205; ++i) write_text(backups / backup_file_name(1000 + i, "aaaaaaaaaaaa", "old.txt"), "x");
  fs::path doc = tmp / std::string(80, 'n');
  write_text(doc, "a");
  ASSERT_TRUE(std::holds_alternative<std::string>(save_document(doc.string(), sha256_hex("a"), "b", backups)));
  EXPECT_EQ(count_files(backups), 200u);
  EXPECT_FALSE(fs::exists(backups / backup_file_name(1000, "aaaaaaaaaaaa", "old.txt")));
  // The number is padded to 15 digits and the name keeps its last 60 characters: of these 80 the
  // first 20 are dropped, so an extension at the end would survive.
  EXPECT_EQ(backup_file_name(7, "k", std::string(20, 'a') + std::string(60, 'z')), "000000000000007-k-" + std::string(60, 'z'));
}

TEST(DocumentSnapshot, LimitsAndSpecialFiles) {
  TempDir tmp;
  write_text(tmp / "one", "a");
  write_text(tmp / "two", "ab");
  write_text(tmp / "empty", "");
  // A limit of 0 still lets one byte through.
  EXPECT_EQ(*read_document_bytes((tmp / "one").string(), 0), "a");
  EXPECT_EQ(read_document_bytes((tmp / "two").string(), 0).error().message,
            "The document is too large to open (1 MiB maximum).");
  EXPECT_EQ(*read_document_bytes((tmp / "empty").string(), 5), "");
  EXPECT_EQ(too_large_message(10485760), "The document is too large to open (10 MiB maximum).");
  // The limit is rounded up to whole MiB: 10485760 is exactly 10 times 1048576, while 1500000 is
  // about 1.43 MiB and reads as 2.
  EXPECT_EQ(too_large_message(1500000), "The document is too large to open (2 MiB maximum).");
  EXPECT_EQ(read_document_bytes((tmp / "two").string(), 100000000).value(), "ab");
  EXPECT_EQ(read_document_bytes(tmp.path().string(), 10).error().message, "This is a folder, not a document.");
  EXPECT_EQ(read_document_bytes((tmp / "none").string(), 10).error().message,
            "No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_document_bytes((tmp / "fifo").string(), 10).error().message,
            "This is a special file, not a document.");
}

}  // namespace
}  // namespace qm::documents
