/*
 * Checks the reading, caching and replacing of the settings file. SectionCache parses the file and
 * answers single members, reading again when the modification time changes and giving null for
 * whatever it cannot use. read_settings_file returns the raw text and does report errors.
 * write_settings_file goes through a temporary file and a rename, so a reader finds the old or the
 * new text whole. The last tests put that under load, with several writers at once and with a
 * child process that is killed while it writes.
 */
#include "config/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_support.h"

// Has to be declared by the program itself, and outside the namespace, to refer to the C library's
// variable.
extern char** environ;

namespace qm::config {
namespace {
using test::read_text;
using test::TempDir;
using test::write_text;

// Returns bare file names, so callers join them with the folder again. The folder must exist, or
// the iterator throws.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  return out;
}

// Setting the time by hand makes the cache tests independent of the clock and of how finely the
// file system records time.
void set_mtime(const fs::path& path, timespec when) {
  timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SectionCache, AnswersMembersAndNullForMissingFileOrMember) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  SectionCache cache;
  // The same cache object is used again once the file exists, so a missing file must not be
  // remembered as the final answer.
  EXPECT_TRUE(cache.read(path, "applications").is_null());
  EXPECT_FALSE(fs::exists(path));

  write_text(path, "// mine\n{\"applications\": {\"hide\": [\"onenote\",],},}");
  set_mtime(path, {1000, 0});
  EXPECT_EQ(cache.read(path, "applications").dump(), R"({"hide":["onenote"]})");
  EXPECT_TRUE(cache.read(path, "shells").is_null());
}

TEST(SectionCache, RereadsOnlyWhenTheModificationTimeChanges) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  SectionCache cache;
  write_text(path, R"({"app": {"keepRunning": true}})");
  set_mtime(path, {1000, 5});
  EXPECT_EQ(cache.read(path, "app").dump(), R"({"keepRunning":true})");

  // Same modification time: the cached document is served.
  write_text(path, R"({"app": {"keepRunning": false}})");
  set_mtime(path, {1000, 5});
  EXPECT_EQ(cache.read(path, "app").dump(), R"({"keepRunning":true})");

  // One nanosecond is enough, so the comparison must include the fraction and not only whole
  // seconds.
  set_mtime(path, {1000, 6});
  EXPECT_EQ(cache.read(path, "app").dump(), R"({"keepRunning":false})");

  // A removed file must not go on being answered from the cache.
  fs::remove(path);
  EXPECT_TRUE(cache.read(path, "app").is_null());
}

TEST(SectionCache, UnreadableFilesReadAsEmpty) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  // Exactly 1 MiB parses; one byte more reads as an empty object.
  std::string head = "{\"app\": {\"keepRunning\": false}, \"pad\": \"";
  std::string tail = "\"}";
  // The padding is whatever the limit leaves after head and tail, so the total is exactly the
  // limit. The second case below adds one x.
  std::string exact = head + std::string(kSettingsSizeLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kSettingsSizeLimit);
  const std::vector<std::pair<std::string, bool>> cases = {
      {exact, true},
      {head + std::string(kSettingsSizeLimit - head.size() - tail.size() + 1, 'x') + tail, false},
      {"{\"app\": {\"keepRunning\": \"\xFF\"}}", false},  // not UTF-8
      {"{\"app\": 1", false},                            // not JSON
      {"[{\"app\": 1}]", false},                         // not an object
      {"{\"app\": 1} /* open", false},
  };
  int64_t second = 2000;
  for (const auto& [text, readable] : cases) {
    // A new cache for each case, so that no answer can come from the text before it.
    SectionCache cache;
    write_text(path, text);
    set_mtime(path, {second++, 0});
    EXPECT_EQ(cache.read(path, "app").is_null(), !readable) << text.substr(0, 60);
  }
}

TEST(SettingsFile, ReadsTextVerbatimAndNullWhenMissing) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  auto missing = read_settings_file(path);
  ASSERT_TRUE(missing);
  // Three outcomes are kept apart: an error, success without a file, and success with text.
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(path));

  write_text(path, "\xEF\xBB\xBF// c\n{}");
  auto text = read_settings_file(path);
  ASSERT_TRUE(text && text->has_value());
  // The byte-order mark and the comment are kept, since this function returns the text and does
  // not parse it.
  EXPECT_EQ(**text, "\xEF\xBB\xBF// c\n{}");

  // C3 starts a two-byte character, but 28 is a plain "(" and cannot continue it.
  write_text(path, "{\"a\": \"\xC3\x28\"}");
  auto bad = read_settings_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");

  fs::remove(path);
  fs::create_directory(path);
  auto folder = read_settings_file(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory");
}

TEST(SettingsFile, WriteReplacesTheTextExactlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The folder "nested" does not exist yet, so writing has to create it.
  auto path = dir / "nested" / "quillmere.json";
  const std::string text = "{\n  // comment\n  \"a\": [1, 2,],\n}\n";
  ASSERT_TRUE(write_settings_file(path, text));
  EXPECT_EQ(read_text(path), text);
  // Shorter than the first text, so any remainder of the old contents would show.
  ASSERT_TRUE(write_settings_file(path, "{}"));
  EXPECT_EQ(read_text(path), "{}");
  EXPECT_TRUE(temp_files(path.parent_path()).empty());
}

TEST(SettingsFile, WriteKeepsASymlinkedSettingsFile) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "app");
  auto real = dir / "dotfiles" / "settings.json";
  auto link = dir / "app" / "quillmere.json";
  write_text(real, "{\"old\": 1}");
  ::chmod(real.c_str(), 0600);
  // A relative target counts from the folder of the link, not from the working directory. The
  // writer has to resolve it the same way.
  fs::create_symlink("../dotfiles/settings.json", link);

  ASSERT_TRUE(write_settings_file(link, "{\"new\": 2}"));
  // A rename onto the link's own name would replace the link and leave the real file with its old
  // text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "{\"new\": 2}");
  // The replacement is a new file, so the 0600 of the old one must be carried over.
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Both folders are checked because a temporary file could have been made beside the link or
  // beside its target.
  EXPECT_TRUE(temp_files(dir / "dotfiles").empty());
  EXPECT_TRUE(temp_files(dir / "app").empty());
}

TEST(SettingsFile, FailedWriteReportsTheSystemTextAndCleansUp) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  fs::create_directory(path);  // rename over a folder fails
  auto written = write_settings_file(path, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(temp_files(dir.path()).empty());

  // A folder that cannot be created: a file stands where a parent folder should be.
  write_text(dir / "blocker", "x");
  auto nested = write_settings_file(dir / "blocker" / "sub" / "quillmere.json", "{}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "Not a directory");
}

TEST(SettingsFile, ConcurrentWritesNeverInterleave) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  // The two texts differ in letter and in length, so a mixture or a cut-off text equals neither.
  const std::string a = "{\"a\": \"" + std::string(200000, 'a') + "\"}";
  const std::string b = "{\"b\": \"" + std::string(300000, 'b') + "\"}";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto* text : {&a, &b, &a, &b}) {
    // The pointer is captured by value because the loop variable changes while the threads run.
    // The two strings are shared, and nothing changes them.
    writers.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i)
        if (!write_settings_file(path, *text)) ++failures;
    });
  }
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto now = read_text(path);
      // An empty result is let through, since the reader may look before the first write has
      // created the file.
      if (!now.empty() && now != a && now != b) torn = true;
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(torn.load());
  auto final_text = read_text(path);
  EXPECT_TRUE(final_text == a || final_text == b);
  // The 80 writes share one folder, and each must have cleared away its own temporary file.
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Run as a child by the test below: rewrites the file forever until killed.
TEST(SettingsWriteChild, WritesUntilKilled) {
  const char* target = std::getenv("QM_SETTINGS_WRITER_TARGET");
  // In a normal run the variable is not set, and without this skip the endless loop below would
  // hang the whole suite.
  if (!target) GTEST_SKIP() << "only runs as the child of KilledWriterLeavesOldOrNewFile";
  std::string a = read_text(std::string(target) + ".a");
  std::string b = read_text(std::string(target) + ".b");
  // The new text is written first: the parent puts the old one in place and waits for the new one
  // as proof that the child is working.
  for (;;) {
    (void)write_settings_file(target, b);
    (void)write_settings_file(target, a);
  }
}

TEST(SettingsFile, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  auto path = dir / "quillmere.json";
  // Close to the size limit, so that each write takes long enough to be caught. The nine bytes
  // around the letters keep it seven below the limit.
  const std::string a = "{\"a\": \"" + std::string(kSettingsSizeLimit - 16, 'a') + "\"}";
  const std::string b = "{\"b\": \"" + std::string(kSettingsSizeLimit - 16, 'b') + "\"}";
  write_text(path.string() + ".a", a);
  write_text(path.string() + ".b", b);

  // The child is this same test program, limited by the filter to the one test that writes.
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=SettingsWriteChild.WritesUntilKilled";
  std::string env_entry = "QM_SETTINGS_WRITER_TARGET=" + path.string();
  // Holds pointers and not copies, so env_entry must stay alive and unchanged until the last
  // spawn. posix_spawn needs the null entry at the end.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_entry.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  // Kill the writer while it writes, preferably while it holds a named
  // temporary file; every kill must leave the old or the new text whole.
  // The writer is stopped before its temporary files are looked at, so a
  // file seen there is one it still holds when the kill lands, however
  // loaded the machine is.
  const std::string child_out = (dir / "writer.out").string();
  int killed_mid_write = 0;
  // Ends early after three kills that left a temporary file, and after twelve rounds at the
  // latest, because such a hit depends on timing.
  for (int round = 0; round < 12 && killed_mid_write < 3; ++round) {
    write_text(path, a);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to a file so that its test report does not mix with this
    // one's.
    posix_spawn_file_actions_addopen(&actions, 1, child_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Until the new text appears, the child may still be starting, and a kill would prove nothing
    // about writing.
    EXPECT_TRUE(test::wait_until([&] { return read_text(path) == b; }, std::chrono::seconds(20)));
    const bool caught = test::wait_until(
        [&] {
          int status = 0;
          // WUNTRACED makes waitpid return when the child has stopped, so the folder is not looked
          // at before then. If the child is already gone, true ends the polling.
          if (::kill(pid, SIGSTOP) != 0 || ::waitpid(pid, &status, WUNTRACED) != pid) return true;
          // The child stays stopped on this path. SIGKILL works on a stopped process, so the
          // temporary file is still there when it dies.
          if (!temp_files(dir.path()).empty()) return true;
          ::kill(pid, SIGCONT);
          return false;
        },
        std::chrono::seconds(1));
    // The writer names its temporary file only just before the rename, so a
    // stop rarely finds one: a kill at any other moment must leave a whole file too.
    (void)caught;
    ::kill(pid, SIGKILL);
    // Waiting for the child before reading makes sure that it can no longer change the file.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto text = read_text(path);
    EXPECT_TRUE(text == a || text == b) << "round " << round << ": torn file of " << text.size() << " bytes";
    if (!temp_files(dir.path()).empty()) ++killed_mid_write;
    // A leftover would make the next round believe at once that it had caught the writer.
    // temp_files returns a finished list, so removing files does not disturb the loop.
    for (const auto& tmp : temp_files(dir.path())) fs::remove(dir / tmp);
  }
  // killed_mid_write may stay 0: a write killed before its file is named leaves nothing at all.
  (void)killed_mid_write;
}

}  // namespace
}  // namespace qm::config
