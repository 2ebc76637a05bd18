/*
 * Saves hang reports into a temporary folder and inspects what lands on disk: access modes, JSON
 * content, refusal of links, pruning by age and the optional memory dump. The fixture redirects
 * APPDATA and unsets the dump and retention variables, so the shell's own settings do not leak in.
 * A save that fails returns kDiagnosticsNotSaved in place of a path, so tests compare with it
 * before they use the report as a file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "debug/hang_diagnostics.h"
#include "platform/process.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"

namespace qm::debug {
namespace {
namespace fs = std::filesystem;

// lstat reads the entry itself and does not follow a link. The mask drops the file type bits:
// 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A folder that cannot be opened gives an empty list through the error code. Sorting is needed
// because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// base has to stay the first member: appdata and logs are initialized from its path, and members
// are initialized in order of declaration.
struct HangSave : testing::Test {
  test::TempDir base;
  test::ScopedEnv appdata{"APPDATA", base.path().string()};
  test::ScopedEnv dumps{"QUILLMERE_ENABLE_MEMORY_DUMPS", std::nullopt};
  test::ScopedEnv retention{"QUILLMERE_RETENTION_DAYS", std::nullopt};
  fs::path logs = base / "Quillmere" / "logs";
  WatchdogState state;
};

// Folders an earlier run (or someone else) left open are narrowed.
TEST_F(HangSave, OpenFoldersAreMadePrivate) {
  fs::create_directories(logs);
  // The modes are set explicitly because the umask limits what create_directories gives.
  fs::permissions(base / "Quillmere", fs::perms(0755), fs::perm_options::replace);
  fs::permissions(logs, fs::perms(0775), fs::perm_options::replace);
  ASSERT_NE(save_hang_diagnostics(3, state).report, kDiagnosticsNotSaved);
  EXPECT_EQ(mode_of(base / "Quillmere"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
}

TEST_F(HangSave, PrivateReportWithSortedKeysAndEverySnapshot) {
  // The older heartbeat goes in first; the report has to list the newer one first, as snapshots[0]
  // shows below.
  record_heartbeat(state, DiagSnapshot{.active_view = "old"}, 1);
  record_heartbeat(state, DiagSnapshot{.active_view = "new", .last_js_stacks = {{5, 250, "at f"}}}, 2);
  HangFiles a = save_hang_diagnostics(47, state);
  HangFiles b = save_hang_diagnostics(47, state);
  ASSERT_NE(a.report, kDiagnosticsNotSaved);
  EXPECT_FALSE(a.dump);
  EXPECT_NE(a.report, b.report);  // the same second, told apart by the save id
  EXPECT_EQ(fs::path(a.report).parent_path(), logs);
  EXPECT_EQ(mode_of(base / "Quillmere"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(a.report), 0600u);

  std::string name = fs::path(a.report).filename().string();
  // The name is a 23-character prefix with the time, a 36-character save id and the 5 characters
  // of ".json", 64 in all. The date in the literal serves for its length alone.
  ASSERT_EQ(name.size(), std::string("hang-2024-01-02-030405-").size() + 36 + 5) << name;
  std::string text = test::read_text(a.report);
  EXPECT_NE(text.find("\"delayMs\": 250.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"hangDurationSecs\": 47,\n"), std::string::npos) << text;
  auto report = nlohmann::json::parse(text);
  // Skipping the 5 characters of "hang-" leaves the 17-character time, which has to equal the one
  // inside the report.
  EXPECT_EQ(report["hangTimestamp"], name.substr(5, 17));
  ASSERT_EQ(report["snapshots"].size(), 2u);
  EXPECT_EQ(report["snapshots"][0]["activeView"], "new");
  // Keys in byte order, at every level.
  EXPECT_LT(text.find("\"hangDurationSecs\""), text.find("\"hangTimestamp\""));
  // Order is checked in the raw text because nlohmann::json sorts object keys itself, so a parsed
  // report could not reveal a wrong order.
  EXPECT_LT(text.find("\"activeView\""), text.find("\"heapMb\""));
  EXPECT_LT(text.find("\"delayMs\""), text.find("\"stack\""));

  // With no heartbeat recorded the report is still written, with an empty array for the snapshots
  // and not null.
  WatchdogState empty;
  auto none = save_hang_diagnostics(1, empty);
  EXPECT_EQ(nlohmann::json::parse(test::read_text(none.report))["snapshots"], nlohmann::json::array());
}

TEST_F(HangSave, LinksAndFilesInPlaceOfTheFoldersAreRefused) {
  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"Quillmere is a link", [&] { fs::create_directory_symlink(elsewhere.path(), base / "Quillmere"); }},
      {"logs is a link",
       [&] {
         fs::create_directories(base / "Quillmere");
         fs::create_directory_symlink(elsewhere.path(), logs);
       }},
      {"logs is a file",
       [&] {
         fs::create_directories(base / "Quillmere");
         test::write_text(logs, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case arranged. remove_all deletes a link itself and leaves its
    // target alone.
    fs::remove_all(base / "Quillmere");
    c.arrange();
    // Capture begins after the arranging and ends right after the save, so the exact comparison
    // sees the save's output alone.
    qm::test::capture_stderr();
    auto files = save_hang_diagnostics(5, state);
    std::string err = qm::test::captured_stderr();
    EXPECT_EQ(files.report, kDiagnosticsNotSaved);
    EXPECT_FALSE(files.dump);
    EXPECT_EQ(err, "[diagnostics] Could not save private diagnostic files: Diagnostic directories must not be links\n");
    // Nothing may have been written through the link into the folder it points to.
    EXPECT_TRUE(names_in(elsewhere.path()).empty());
  }
}

TEST_F(HangSave, PruningDeletesOnlyOldHangAndCrashFiles) {
  fs::create_directories(logs);
  test::TempDir elsewhere;
  const auto now = fs::file_time_type::clock::now();
  // The time is set after the write, since writing would refresh it. A negative day count gives a
  // time in the future.
  auto aged = [&](const std::string& name, int days) {
    test::write_text(logs / name, "x");
    fs::last_write_time(logs / name, now - std::chrono::hours(24 * days));
  };
  aged("hang-eight.json", 8);
  aged("hang-six.json", 6);
  aged("crash-eight.json", 8);
  aged("other-eight.json", 8);
  aged("hang-future.json", -2);
  fs::create_directory(logs / "hang-folder");
  fs::last_write_time(logs / "hang-folder", now - std::chrono::hours(24 * 30));
  test::write_text(elsewhere / "target", "x");
  fs::last_write_time(elsewhere / "target", now - std::chrono::hours(24 * 30));
  fs::create_symlink(elsewhere / "target", logs / "hang-link");
  // last_write_time follows links, so the link's own age needs utimensat with AT_SYMLINK_NOFOLLOW.
  // UTIME_OMIT leaves the access time as it is, and the modification time becomes 1000 seconds
  // after the epoch. Link and target are now both old, so the link's survival cannot be due to its
  // age.
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs / "hang-link").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);

  auto files = save_hang_diagnostics(1, state);
  ASSERT_NE(files.report, kDiagnosticsNotSaved);
  auto left = names_in(logs);
  std::erase(left, fs::path(files.report).filename().string());
  // With no retention set, eight days is too old and six is not. The 30-day-old folder stays
  // although its name starts with "hang-".
  EXPECT_EQ(left, (std::vector<std::string>{"hang-folder", "hang-future.json", "hang-link", "hang-six.json",
                                            "other-eight.json"}));
  EXPECT_TRUE(fs::exists(elsewhere / "target"));

  // A shorter retention takes the six-day-old one too.
  test::ScopedEnv days("QUILLMERE_RETENTION_DAYS", "5");
  (void)save_hang_diagnostics(1, state);
  EXPECT_FALSE(fs::exists(logs / "hang-six.json"));
}

TEST_F(HangSave, MemoryDumpOnlyWhenAskedWithExactlyOne) {
  {
    test::ScopedEnv on("QUILLMERE_ENABLE_MEMORY_DUMPS", "true");
    auto files = save_hang_diagnostics(1, state);
    EXPECT_FALSE(files.dump);
  }
  // The check that "true" does not switch dumps on has already run; what follows needs gcore,
  // which comes with gdb.
  if (!find_executable("gcore", std::getenv("PATH") ? std::getenv("PATH") : "")) GTEST_SKIP() << "gdb is not installed";
  test::ScopedEnv on("QUILLMERE_ENABLE_MEMORY_DUMPS", "1");
  auto files = save_hang_diagnostics(1, state);
  ASSERT_NE(files.report, kDiagnosticsNotSaved);
  ASSERT_TRUE(files.dump) << "gcore could not dump this process (is tracing allowed here?)";
  // The dump shares the report's name: cutting the 5 characters of ".json" turns hang-x.json into
  // hang-x.dmp.
  EXPECT_EQ(*files.dump, files.report.substr(0, files.report.size() - 5) + ".dmp");
  EXPECT_EQ(mode_of(*files.dump), 0600u);
  std::ifstream dump(*files.dump, std::ios::binary);
  char magic[4] = {};
  dump.read(magic, 4);
  // The literal is split because a hex escape takes in all hex digits that follow, and the E of
  // "ELF" is one.
  EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
  for (const auto& n : names_in(logs)) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

}  // namespace
}  // namespace qm::debug
