/*
 * Tests the status line relay placed in a Claude configuration folder and the usage readings
 * stored beside it. Installing points the settings at a relay script and keeps the user's earlier
 * command in a chain file; removal uses that file to put the command back, so the two are tested
 * as a pair. The stub test then runs the scripts with /bin/sh. The remaining tests cover finding
 * configuration folders, turning the usage file into windows, and deciding whether a new reading
 * may replace the saved one.
 */
#include "integrations/claude_statusline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/agent_scripts.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Only the text of this path matters: it is written into the scripts, and the tests that use it do
// not run them.
const fs::path kHelper = "/opt/q/quillmere-agent-helper";

TEST(ClaudeStatusline, InstallChainsTheUsersCommandAndRemovalPutsItBack) {
  TempDir dir;
  fs::path claude = dir / ".claude";
  fs::create_directories(claude);
  write_text(claude / "settings.json", R"({"statusLine":{"type":"command","command":"  echo hi  ","padding":2}})");
  ASSERT_TRUE(install_claude_statusline(claude, kHelper));
  std::string relay = "sh '" + (claude / "hooks/quillmere-statusline.sh").string() + "'";
  json settings = json::parse(read_text(claude / "settings.json"));
  // Only the command changes. Padding and type belong to the user and have to survive.
  EXPECT_EQ(settings, (json{{"statusLine", {{"command", relay}, {"padding", 2}, {"type", "command"}}}}));
  // The chain holds the trimmed command, so removal later restores "echo hi" without the outer
  // spaces.
  EXPECT_EQ(read_text(claude / "hooks/quillmere-statusline.chain"), "echo hi");
  EXPECT_EQ(read_text(claude / "hooks/quillmere-statusline.sh"), statusline_stub_text(kHelper));
  auto mtime = fs::last_write_time(claude / "settings.json");
  // A second install finds its own relay in the settings. It must neither rewrite the file nor
  // chain the relay to itself; the restored "echo hi" after removal proves the latter.
  ASSERT_TRUE(install_claude_statusline(claude, kHelper));
  EXPECT_EQ(fs::last_write_time(claude / "settings.json"), mtime);

  // A second folder already running the first folder's relay keeps its chain.
  fs::path other = dir / "other";
  fs::create_directories(other / "hooks");
  write_text(other / "hooks/quillmere-statusline.chain", "echo other");
  // The command names the script of another folder, so it has to be recognised as a relay by more
  // than this folder's own path.
  write_text(other / "settings.json", json{{"statusLine", {{"command", relay}}}}.dump());
  ASSERT_TRUE(install_claude_statusline(other, kHelper));
  EXPECT_EQ(read_text(other / "hooks/quillmere-statusline.chain"), "echo other");

  // A usage reading is placed here to show that removal deletes it together with the two hook
  // files.
  write_text(claude / kUsageFileName, "{}");
  ASSERT_TRUE(remove_claude_statusline(claude));
  EXPECT_EQ(json::parse(read_text(claude / "settings.json")),
            (json{{"statusLine", {{"command", "echo hi"}, {"padding", 2}, {"type", "command"}}}}));
  for (const char* f : {"hooks/quillmere-statusline.sh", "hooks/quillmere-statusline.chain", kUsageFileName})
    EXPECT_FALSE(fs::exists(claude / f)) << f;
}

TEST(ClaudeStatusline, WithoutAPreviousCommandRemovalDropsTheStatusLine) {
  TempDir dir;
  fs::path claude = dir / ".claude";
  fs::create_directories(claude / "hooks");
  // There is no earlier command, so this leftover has to go. Otherwise the relay would run it and
  // removal would restore it.
  write_text(claude / "hooks/quillmere-statusline.chain", "stale");
  ASSERT_TRUE(install_claude_statusline(claude, kHelper));
  EXPECT_FALSE(fs::exists(claude / "hooks/quillmere-statusline.chain"));
  ASSERT_TRUE(remove_claude_statusline(claude));
  // The settings file was created by the install. Removal takes out the whole member and leaves an
  // empty object.
  EXPECT_EQ(read_text(claude / "settings.json"), "{}");

  write_text(claude / "settings.json", "{\"statusLine\": 1}");
  EXPECT_EQ(install_claude_statusline(claude, kHelper).error().message, "statusLine must be an object");
  // The byte 0xff cannot occur in UTF-8. The install fails and the last check shows that the file
  // keeps its content.
  write_text(claude / "settings.json", "\xff");
  EXPECT_EQ(install_claude_statusline(claude, kHelper).error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text(claude / "settings.json"), "\xff");
}

// Without the helper the session stub is inert and the relay stub still runs
// the chained status line.
TEST(Stubs, WorkWithoutTheHelper) {
  TempDir dir;
  fs::path claude = dir / ".claude";
  fs::create_directories(claude);
  // The command copies its input and then prints the variable, so one line of output proves both
  // that the input is passed on and that the variable is set.
  write_text(claude / "settings.json", R"({"statusLine":{"command":"cat; echo \" $QUILLMERE_STATUSLINE\""}})");
  ASSERT_TRUE(install_claude_statusline(claude, dir / "missing-helper"));
  auto relay = run_process({.program = "/bin/sh", .args = {(claude / "hooks/quillmere-statusline.sh").string()}},
                           {.timeout = std::chrono::seconds(20), .input = "in"});
  ASSERT_TRUE(relay);
  // "in" comes from cat, " 1" and the line break from echo.
  EXPECT_EQ(relay->out, "in 1\n");
  EXPECT_EQ(relay->status.code, 0);

  // Without the helper this stub has to stay silent and succeed, unlike the relay, which still has
  // a command to run.
  write_text(dir / "session.sh", session_stub_text(dir / "missing-helper"));
  auto hook = run_process({.program = "/bin/sh", .args = {(dir / "session.sh").string(), "claude"}},
                          {.timeout = std::chrono::seconds(20), .input = "{}"});
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->out, "");
  EXPECT_EQ(hook->status.code, 0);
}

TEST(ClaudeConfigDirs, AddsTheConfiguredFolderOnce) {
  EXPECT_EQ(claude_config_dirs_with("/h", std::nullopt), std::vector<fs::path>{"/h/.claude"});
  // The doubled and trailing slashes are normalised before the comparison, so the default folder
  // is not listed twice.
  EXPECT_EQ(claude_config_dirs_with("/h", fs::path("/h//.claude/")), std::vector<fs::path>{"/h/.claude"});
  EXPECT_EQ(claude_config_dirs_with("/h", fs::path("/x")), (std::vector<fs::path>{"/h/.claude", "/x"}));
}

TEST(ReadClaudeUsage, ReadsWindowsAndResetsPassedOnes) {
  TempDir dir;
  write_text(dir / kUsageFileName,
             R"({"updatedAt":50,"fiveHour":{"used_percentage":40,"resets_at":100},"sevenDay":{"used_percentage":12.5,"resets_at":1e30}})");
  // The time passed in equals the first reset, which counts as passed: 40 percent becomes 0 and
  // the reset is dropped.
  auto usage = read_claude_usage(dir.path(), 100);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->updated_at, 50);
  ASSERT_EQ(usage->windows.size(), 2u);
  EXPECT_EQ(usage->windows[0].kind, "session");
  EXPECT_EQ(usage->windows[0].used_percent, 0);  // reset at 100
  EXPECT_FALSE(usage->windows[0].resets_at);
  EXPECT_EQ(usage->windows[1].label, "Weekly");
  EXPECT_EQ(usage->windows[1].used_percent, 12.5);
  // 1e30 does not fit into int64_t and is held at the largest value, since converting such a
  // double directly is undefined.
  EXPECT_EQ(usage->windows[1].resets_at, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(usage_window_json(usage->windows[1]).dump(),
            R"({"kind":"weekly","label":"Weekly","usedPercent":12.5,"resetsAt":9223372036854775807,"resetsText":null})");

  // A file without a single window gives no usage at all, the same as unreadable text.
  write_text(dir / kUsageFileName, R"({"fiveHour":null,"sevenDay":null})");
  EXPECT_FALSE(read_claude_usage(dir.path(), 0));
  write_text(dir / kUsageFileName, "not json");
  EXPECT_FALSE(read_claude_usage(dir.path(), 0));
  // One window is enough, and the update time may be missing.
  write_text(dir / kUsageFileName, R"({"fiveHour":{"used_percentage":7}})");
  usage = read_claude_usage(dir.path(), 0);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->windows.size(), 1u);
  EXPECT_FALSE(usage->updated_at);
}

TEST(MergeClaudeUsage, KeepsTheNewerReading) {
  const int64_t now = 100000;
  // Saved readings use camel case names and carry both windows. Incoming ones below use snake case
  // and only the five-hour window, so the merge has to translate names and fill gaps.
  auto saved_at = [](int64_t updated) {
    return ordered_json{{"updatedAt", updated},
                        {"fiveHour", {{"used_percentage", 40}, {"resets_at", 10000}}},
                        {"sevenDay", {{"used_percentage", 10}, {"resets_at", 50000}}}};
  };
  auto received = [](double used, double reset) {
    return ordered_json{{"five_hour", {{"used_percentage", used}, {"resets_at", reset}}}};
  };
  // Same window, lower percentage, fresh reading: nothing is written.
  EXPECT_FALSE(merge_claude_usage(saved_at(now - 1200), received(35, 10000), now));
  // The same reading two hours old gives way.
  auto stale = merge_claude_usage(saved_at(now - 7200), received(35, 10000), now);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["fiveHour"]["used_percentage"], 35);
  // The weekly window was not in the new reading, so the saved one is carried over.
  EXPECT_EQ((*stale)["sevenDay"]["used_percentage"], 10);
  EXPECT_EQ((*stale)["updatedAt"], now);
  // A window 2000 s later is a new one.
  EXPECT_TRUE(merge_claude_usage(saved_at(now - 1200), received(5, 12000), now));
  // An older window never replaces the saved one.
  EXPECT_FALSE(merge_claude_usage(saved_at(now - 1200), received(90, 8000), now));
  // Higher percentage in the same window wins; nothing saved takes anything.
  EXPECT_TRUE(merge_claude_usage(saved_at(now - 1200), received(45, 10000), now));
  // With nothing saved, the first reading is taken as it is, and the window it lacks is written as
  // null.
  auto first = merge_claude_usage(std::nullopt, received(1, 2), now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"updatedAt":100000,"fiveHour":{"used_percentage":1.0,"resets_at":2.0},"sevenDay":null})");
  // A reading without any known window gives nothing to write, even when nothing is saved.
  EXPECT_FALSE(merge_claude_usage(std::nullopt, ordered_json{{"other", 1}}, now));
}

}  // namespace
}  // namespace qm::integrations
