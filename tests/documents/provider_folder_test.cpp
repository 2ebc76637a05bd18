/*
 * Exercises the walk over a provider's folder and the fingerprint made from it. The refusal tests
 * build folders in a temporary place, bring in one forbidden thing at a time and compare the error
 * text, removing it or taking a new folder before the next case. The last test builds two folders
 * with the same files in a different order and checks that their fingerprints agree until the
 * content of one file changes.
 */
#include "documents/provider_folder.h"
#include "documents/provider_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>

#include "provider_fixtures.h"

namespace qm::documents {
namespace {

using qm::test::TempDir;
using qm::test::write_text;
namespace fs = std::filesystem;

// "<ok>" stands for success, so accepted and refused folders can be compared in the same way.
std::string walk_error(const fs::path& path) {
  auto r = fingerprint_provider_folder(path);
  return r ? std::string("<ok>") : r.error().message;
}

TEST(ProviderFolder, RefusesWhatIsNotARealFile) {
  TempDir tmp;
  auto base = test::make_provider(tmp / "p", "com.example.p");

  fs::create_symlink(base / "index.html", base / "alias.html");
  EXPECT_EQ(walk_error(base), "\"alias.html\" is a link; providers must contain real files.");
  fs::remove(base / "alias.html");

  // A FIFO is refused at once instead of blocking the walk on its open.
  fs::create_directories(base / "sub");
  ASSERT_EQ(::mkfifo((base / "sub" / "pipe").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  // The message gives the path from the provider's folder, not the bare file name.
  EXPECT_EQ(walk_error(base), "\"sub/pipe\" is not a regular file; providers must contain real files.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  fs::remove(base / "sub" / "pipe");

  write_text(base / "a:b", "x");
  EXPECT_EQ(walk_error(base), "Unsupported file name \"a:b\" in the provider.");
  fs::remove(base / "a:b");

  // The target is a real folder; it is the link itself that is refused as the starting point.
  fs::create_symlink(base, tmp / "link-to-folder");
  EXPECT_EQ(walk_error(tmp / "link-to-folder"), "Choose the provider's folder.");
  EXPECT_EQ(walk_error(base / "index.html"), "Choose the provider's folder.");
  EXPECT_EQ(walk_error(tmp / "missing"), "No such file or directory (os error 2)");
}

TEST(ProviderFolder, LimitsOfCountSizeAndDepth) {
  TempDir tmp;
  fs::path dir = tmp / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 512; ++i) write_text(dir / ("f" + std::to_string(i)), "");
  EXPECT_EQ(walk_error(dir), "<ok>");
  // Exactly 512 files pass, and this one is the 513th. Empty files count as well.
  write_text(dir / "one-more", "");
  EXPECT_EQ(walk_error(dir), "The provider is too large (512 files and 32 MiB maximum).");

  fs::path big = tmp / "big";
  fs::create_directories(big);
  // The two halves add up to exactly kMaxProviderBytes, which passes; the single byte of "c" goes
  // over it.
  write_text(big / "a", std::string(kMaxProviderBytes / 2, 'a'));
  write_text(big / "b", std::string(kMaxProviderBytes / 2, 'b'));
  EXPECT_EQ(walk_error(big), "<ok>");
  write_text(big / "c", "c");
  EXPECT_EQ(walk_error(big), "The provider is too large (512 files and 32 MiB maximum).");

  fs::path deep = tmp / "deep";
  fs::create_directories(deep / "a/b/c/d/e/f/g");
  write_text(deep / "a/b/c/d/e/f/g/file", "x");
  EXPECT_EQ(walk_error(deep), "<ok>");
  // Seven folders deep passes, with a file in the last. The eighth is refused although it is
  // empty.
  fs::create_directories(deep / "a/b/c/d/e/f/g/h");
  EXPECT_EQ(walk_error(deep), "The provider folder is nested too deeply.");
}

TEST(ProviderFolder, FingerprintFollowsPathsAndContentOnly) {
  TempDir tmp;
  auto a = test::make_provider(tmp / "a", "com.example.p");
  auto b = test::make_provider(tmp / "b", "com.example.p");
  fs::create_directories(a / "x");
  write_text(a / "x" / "y.js", "1");
  write_text(a / "z.js", "2");
  write_text(b / "z.js", "2");  // made in another order
  fs::create_directories(b / "x");
  write_text(b / "x" / "y.js", "1");
  // Names that begin with a dot do not enter the fingerprint, and a folder such as .git is left
  // out with what it holds.
  fs::create_directories(b / ".git" / "objects");
  write_text(b / ".git" / "objects" / "blob", "ignored");
  write_text(b / ".hidden", "ignored");

  auto fa = fingerprint_provider_folder(a);
  auto fb = fingerprint_provider_folder(b);
  // Both results are dereferenced below, so a failed walk has to end the test here.
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->fingerprint, fb->fingerprint);
  // The four are index.html, quillmere-provider.json, x/y.js and z.js: the list is ordered by
  // path, whatever order the files were made in.
  ASSERT_EQ(fa->files.size(), 4u);
  EXPECT_EQ(fa->files[1].path, "quillmere-provider.json");
  EXPECT_EQ(fa->files[2].path, "x/y.js");

  write_text(b / "z.js", "3");
  EXPECT_NE(fingerprint_provider_folder(b)->fingerprint, fa->fingerprint);
  EXPECT_EQ(provider_files_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // path, NUL, hex digest of the content, line feed.
  EXPECT_EQ(provider_files_digest({{"a", "x"}}), "b71899f0e13a58405ecef8ed7b7e0930a32f40e799828f8716ea8ace8e8ca782");
}

}  // namespace
}  // namespace qm::documents
