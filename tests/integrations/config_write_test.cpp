/*
 * Checks how configuration files are stripped of comments, read, replaced and deleted. Stripping
 * blanks bytes instead of cutting them, so an offset in the stripped text also fits the original.
 * A write leaves identical text alone, keeps one backup of the earliest content, follows links and
 * leaves the target as it was when it refuses. Several tests list the whole folder afterwards, so
 * that a forgotten temporary file would show.
 */
#include "integrations/config_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.h"

namespace qm::integrations {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(StripJsonc, KeepsLengthAndBlanksOnlyCommentsAndTrailingCommas) {
  struct Case {
    std::string in, out;
  };
  const auto sp = [](size_t n) { return std::string(n, ' '); };
  const Case cases[] = {
      {"", ""},
      {"{\"a\": 1, // note\n}", "{\"a\": 1" + sp(9) + "\n}"},
      {"{\"a\": 1, // note\r\n}", "{\"a\": 1" + sp(10) + "\n}"},
      {"{\"u\": \"http://x\"}", "{\"u\": \"http://x\"}"},
      {"{\"s\": \"a\\\"// b\"}", "{\"s\": \"a\\\"// b\"}"},
      {"[1, 2, /* c */]", "[1, 2" + sp(9) + "]"},
      {"[1 /* open", "[1 " + sp(7)},
      {"{/*\"x\"*/}", "{" + sp(7) + "}"},
      {"[1,]", "[1 ]"},
      {"[1,  ", "[1,  "},
      {"/*", "  "},
      {"/*a", "   "},
      {"[1] /* \xC3\xA9", "[1] " + sp(5)},
      {"[1] /* *", "[1] " + sp(4)},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
  };

  for (const auto& c : cases) {
    std::string got = strip_jsonc(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(got.size(), c.in.size()) << c.in;
  }
  // Text that is not UTF-8 outside every comment stays invalid.
  EXPECT_EQ(strip_jsonc("[\"\xC3\"] /* x */"), "");
  // The parser accepts neither comments nor trailing commas by default, so both must have been
  // blanked for this to succeed.
  auto parsed = nlohmann::json::parse(strip_jsonc("{\"a\": 1, // tail\n}"));
  EXPECT_EQ(parsed, nlohmann::json({{"a", 1}}));
}

TEST(SiblingNames, ReplaceTheExtension) {
  EXPECT_EQ(sibling_with_extension("/d/settings.json", "quillmere-backup"), "/d/settings.quillmere-backup");
  EXPECT_EQ(sibling_with_extension("/d/.claude.json", "quillmere-backup"), "/d/.claude.quillmere-backup");
  EXPECT_EQ(sibling_with_extension("/d/config", "quillmere-backup"), "/d/config.quillmere-backup");
  // A leading dot belongs to the name and starts no extension, so here the new one is appended
  // instead of replacing anything.
  EXPECT_EQ(sibling_with_extension("/d/.profile", "x"), "/d/.profile.x");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteConfigIfChanged, SameTextTouchesNothingAndOneBackupIsKept) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  write_text(target, "{\"a\":1}");
  auto mtime = fs::last_write_time(target);
  ASSERT_TRUE(write_config_if_changed(target, "{\"a\":1}"));
  // The same time stamp and the absence of a second file show that nothing was written.
  EXPECT_EQ(fs::last_write_time(target), mtime);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(write_config_if_changed(target, "{\"a\":2}"));
  // The second change must not refresh the backup: it still holds the 1 from before the first
  // write, not the 2.
  ASSERT_TRUE(write_config_if_changed(target, "{\"a\":3}"));
  EXPECT_EQ(read_text(target), "{\"a\":3}");
  EXPECT_EQ(read_text(dir / "settings.quillmere-backup"), "{\"a\":1}");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "settings.quillmere-backup").c_str(), &st), 0);
  // The backup is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json", "settings.quillmere-backup"}));

  // No backup without the flag, and none for a new file.
  write_text(dir / "other.json", "x");
  ASSERT_TRUE(write_config_if_changed(dir / "other.json", "y", {.keep_backup = false}));
  ASSERT_TRUE(write_config_if_changed(dir / "new.toml", "z"));
  EXPECT_FALSE(fs::exists(dir / "other.quillmere-backup"));
  EXPECT_FALSE(fs::exists(dir / "new.quillmere-backup"));
}

TEST(WriteConfigIfChanged, RefusalsLeaveTheTargetAlone) {
  TempDir dir;
  auto missing = write_config_if_changed(dir / "nope" / "settings.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // The missing parent folder is not created on the way to the error.
  EXPECT_FALSE(fs::exists(dir / "nope"));

  fs::path bad = dir / "bad.json";
  // The present content is read before anything is written, so bytes that are not UTF-8 stop the
  // call.
  write_text(bad, "\xff\xfe");
  auto invalid = write_config_if_changed(bad, "{}");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text(bad), "\xff\xfe");

  fs::path ro = dir / "ro.json";
  write_text(ro, "old");
  // Renaming a new file over this one would need write access to the folder only, so the refusal
  // shows that the file's own mode is respected.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read);
  auto refused = write_config_if_changed(ro, "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
  EXPECT_EQ(read_text(ro), "old");

  fs::create_directory(dir / "folder.json");
  EXPECT_FALSE(write_config_if_changed(dir / "folder.json", "{}"));
  // None of the refused calls may leave its temporary file behind.
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find("quillmere-tmp"), std::string::npos) << name;
}

TEST(WriteConfigIfChanged, WritesThroughASymlinkAndKeepsTheMode) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::path real = dir / "real" / "settings.json";
  write_text(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::path link = dir / "settings.json";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_config_if_changed(link, "new"));
  // symlink_status looks at the link itself, so this fails if the link was replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The backup sits beside the path as named, not in the link's folder.
  EXPECT_EQ(read_text(dir / "settings.quillmere-backup"), "old");
  EXPECT_FALSE(fs::exists(dir / "real" / "settings.quillmere-backup"));
}

// A FIFO or socket of the test's own at an agent's configuration path, or at
// the end of a link there, answers at once with a sentence naming the path and
// stays what it was; no backup or temporary file is left.
TEST(WriteConfigIfChanged, NonRegularFilesAreNeitherReadNorReplaced) {
  TempDir dir;
  fs::path fifo = dir / "pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A plain
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path link = dir / "hooks.json";
  fs::create_symlink(fifo, link);
  // The message has to name the path as passed in, so for the link it is the link's path and not
  // the pipe's.
  for (const fs::path& p : {fifo, link}) {
    auto r = write_config_if_changed(p, "{}");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, p.string() + " is not a regular file");
    auto read = read_config_text(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, p.string() + " is not a regular file");
  }
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hooks.json", "pipe"}));
}

TEST(WriteConfigIfChanged, OverlappingWritersNeverTearTheFile) {
  TempDir dir;
  fs::path target = dir / "hooks.json";
  write_text(target, "start");
  // Different letters and lengths make a mixed or cut-off file equal to neither text.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads write 25 times each, and the parity of t + i alternates the texts within a
      // thread and between neighbours. Failures go into an atomic flag that is checked after the
      // joins.
      for (int i = 0; i < 25; ++i)
        if (!write_config_if_changed(target, (t + i) % 2 ? a : b)) failed = true;
    });
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::string now = read_text(target);
      // "start" is valid too, because the reader may run before the first write lands.
      if (now != a && now != b && now != "start") torn = true;
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(torn);
  // Even with racing writers there is just one backup and no temporary file.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"hooks.json", "hooks.quillmere-backup"}));
}

TEST(RemoveFileIfExists, MissingIsDoneOtherFailuresNameThePath) {
  TempDir dir;
  EXPECT_TRUE(remove_file_if_exists(dir / "absent"));
  write_text(dir / "f", "x");
  EXPECT_TRUE(remove_file_if_exists(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));
  fs::create_directory(dir / "d");
  // An empty folder is refused as well, although std::filesystem::remove would delete it. The
  // expected text is the one for Linux, where unlink reports error 21 for a folder.
  auto r = remove_file_if_exists(dir / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, (dir / "d").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace qm::integrations
