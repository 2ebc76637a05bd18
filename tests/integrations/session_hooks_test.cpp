/*
 * Installs and removes the session hooks of agent CLIs in temporary home folders and checks what
 * is left on disk. A test lays out agent folders and settings first, because install returns one
 * result for each agent folder it finds, in a fixed order. Files are then compared as parsed JSON
 * where the layout may change and as bytes where the user's text must survive. Variables come in
 * through a lookup function instead of the process environment, so a test can move an agent's
 * folder between two runs. Modification times show that a repeated run writes nothing.
 */
#include "integrations/session_hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "integrations/agent_config_cleanup.h"
#include "integrations/agent_scripts.h"
#include "integrations/config_entries.h"
#include "support/test_support.h"

namespace qm::integrations {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// The lookup owns its map, so it stays usable after the argument is gone. A name set to an empty
// text is returned as such, not as unset, which lets tests tell the two apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Home {
  TempDir dir;
  fs::path home = dir.path();
  // No variable is set at first, so the agent folders are the defaults under home. install passes
  // the options as they stand at each call, so a test may replace env between two installs.
  HookInstallOptions options{.env = env_of({}), .helper = "/opt/quillmere/quillmere-agent-helper"};
  std::vector<Status> install() { return install_session_hooks(home, options); }
};

// Every file below the folder with its modification time.
std::map<std::string, fs::file_time_type> snapshot(const fs::path& root) {
  // Comparing two of these maps finds files that were added, removed or rewritten, even when a
  // rewrite gave the same bytes. Folders aren't recorded.
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = e.last_write_time();
  return out;
}

TEST(InstallSessionHooks, NoAgentFoldersNoResultsNoFiles) {
  Home h;
  EXPECT_TRUE(h.install().empty());
  EXPECT_TRUE(fs::is_empty(h.home));
}

TEST(InstallSessionHooks, WritesEveryAgentOnceAndASecondRunChangesNothing) {
  Home h;
  for (const char* d : {".claude", ".codex", ".gemini", ".pi/agent", ".config/opencode", ".cursor", ".copilot"})
    fs::create_directories(h.home / d);
  // Compact, with unsorted keys, so the rewrite is visible: the result below has two-space indents
  // and the order a (b, z), hooks, theme.
  write_text(h.home / ".gemini/settings.json", "{\"theme\":\"dark\",\"a\":{\"z\":1,\"b\":2}}");
  write_text(h.home / ".cursor/hooks.json", "{\"version\":2,\"hooks\":{}}");
  write_text(h.home / ".config/opencode/tui.json", "{\n  // mine\n  \"theme\": \"x\"\n}\n");
  write_text(h.home / ".config/opencode/tui.jsonc", "{}");
  auto results = h.install();
  ASSERT_EQ(results.size(), 7u);  // pi, opencode, claude, gemini, codex, copilot, cursor
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;

  std::string stub = (h.home / ".claude/hooks/quillmere-session.sh").string();
  json claude = json::parse(read_text(h.home / ".claude/settings.json"));
  for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop"}) {
    json entry = {{"command", "sh '" + stub + "' claude"}, {"timeout", 10}, {"type", "command"}};
    json want = json::array({json{{"hooks", json::array({entry})}}});
    EXPECT_EQ(claude["hooks"][event], want) << event;
  }
  EXPECT_EQ(read_text(h.home / ".claude/hooks/quillmere-session.sh"), session_stub_text(h.options.helper));
  std::string gemini = read_text(h.home / ".gemini/settings.json");
  EXPECT_TRUE(gemini.starts_with("{\n  \"a\": {\n    \"b\": 2,\n    \"z\": 1\n  },\n  \"hooks\": {")) << gemini;
  // Gemini counts milliseconds, so 10000 is the same ten seconds as Claude's 10.
  EXPECT_EQ(json::parse(gemini)["hooks"]["SessionStart"][0]["hooks"][0]["timeout"], 10000);
  // The backup keeps the text from before the edit, under the file's name with its extension
  // replaced.
  EXPECT_EQ(read_text(h.home / ".gemini/settings.quillmere-backup"), "{\"theme\":\"dark\",\"a\":{\"z\":1,\"b\":2}}");
  json cursor = json::parse(read_text(h.home / ".cursor/hooks.json"));
  // The version the user's file had is kept; Copilot's file is new and gets 1. The single member
  // of the Cursor entry is its command, with no timeout.
  EXPECT_EQ(cursor["version"], 2);
  EXPECT_EQ(cursor["hooks"]["beforeSubmitPrompt"][0].size(), 1u);
  json copilot = json::parse(read_text(h.home / ".copilot/hooks/quillmere.json"));
  EXPECT_EQ(copilot["version"], 1);
  EXPECT_EQ(copilot["hooks"]["userPromptSubmitted"][0]["timeoutSec"], 10);
  EXPECT_TRUE(copilot["hooks"]["sessionStart"][0]["bash"].get<std::string>().ends_with("quillmere-session.sh' copilot"));
  // The list is inserted as text right after the opening brace, because parsing and writing back
  // would lose the comment. It ends in a comma here since a member follows; in the empty object
  // below there is none.
  EXPECT_EQ(read_text(h.home / ".config/opencode/tui.json"),
            "{\n  \"plugin\": [\"./quillmere-session.js\"],\n  // mine\n  \"theme\": \"x\"\n}\n");
  EXPECT_EQ(read_text(h.home / ".config/opencode/tui.jsonc"), "{\n  \"plugin\": [\"./quillmere-session.js\"]}");
  EXPECT_EQ(read_text(h.home / ".config/opencode/quillmere-session/tui.js"), kOpencodeTuiReexport);
  // cli.json is not created when absent; the removal test starts with one and sees it edited.
  EXPECT_FALSE(fs::exists(h.home / ".config/opencode/cli.json"));
  EXPECT_EQ(read_text(h.home / ".pi/agent/extensions/quillmere-session.ts"), kPiExtension);

  auto before = snapshot(h.home);
  for (const auto& r : h.install()) EXPECT_TRUE(r);
  EXPECT_EQ(snapshot(h.home), before);
}

TEST(InstallSessionHooks, KeepsUserEntriesAndRefreshesOnlyOurTimeout) {
  Home h;
  fs::create_directories(h.home / ".claude");
  fs::create_directories(h.home / ".codex");
  std::string claude_cmd = "sh '" + (h.home / ".claude/hooks/quillmere-session.sh").string() + "' claude";
  std::string codex_cmd = "sh '" + (h.home / ".codex/hooks/quillmere-session.sh").string() + "' codex";
  json user_group = json::parse(R"({"matcher": "*", "hooks": [{"command": "echo mine"}]})");
  json claude = json::parse(R"({"hooks": {"SessionStart": [], "Stop": [{"hooks": [{"command": "sh '/old/quillmere-session.sh' claude"}]}]}})");
  claude["hooks"]["SessionStart"].push_back(user_group);
  // Our group is put second and with a stale timeout of 5, so the test sees it updated in place to
  // 10 while the group before it stays equal.
  claude["hooks"]["SessionStart"].push_back(json{{"hooks", json::array({json{{"command", claude_cmd}, {"timeout", 5}}})}});
  write_text(h.home / ".claude/settings.json", claude.dump());
  json codex = json::parse(R"({"hooks": {"SessionStart": [{"hooks": []}]}})");
  codex["hooks"]["SessionStart"][0]["hooks"].push_back(json{{"command", codex_cmd}, {"timeout", 5}});
  write_text(h.home / ".codex/hooks.json", codex.dump());
  for (const auto& r : h.install()) EXPECT_TRUE(r) << r.error().message;

  json got = json::parse(read_text(h.home / ".claude/settings.json"));
  EXPECT_EQ(got["hooks"]["SessionStart"][0], user_group);
  EXPECT_EQ(got["hooks"]["SessionStart"].size(), 2u);
  EXPECT_EQ(got["hooks"]["SessionStart"][1]["hooks"][0]["timeout"], 10);
  EXPECT_EQ(got["hooks"]["Stop"].size(), 1u);  // an older own entry counts; no second one
  // The Codex entry has the same stale 5 but keeps it: the refresh applies to Claude here and not
  // to Codex.
  EXPECT_EQ(json::parse(read_text(h.home / ".codex/hooks.json"))["hooks"]["SessionStart"][0]["hooks"][0]["timeout"], 5);
}

TEST(InstallSessionHooks, RefusalsAreReportedPerAgent) {
  Home h;
  fs::create_directories(h.home / ".claude");
  fs::create_directories(h.home / ".codex");
  fs::create_directories(h.home / ".qwen");
  // Three kinds of refusal: a comment, which strict JSON doesn't allow, a root that is an array,
  // and an event whose value is an object.
  write_text(h.home / ".claude/settings.json", "{\n  // comment\n}");
  write_text(h.home / ".codex/hooks.json", "[]");
  write_text(h.home / ".qwen/settings.json", "{\"hooks\":{\"SessionStart\":{}}}");
  auto results = h.install();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(results[0].error().message.starts_with((h.home / ".claude/settings.json").string() + ": "));
  // Results follow the order of the targets and not of the folders made above: this one belongs to
  // .qwen, and the root array of .codex comes last.
  EXPECT_EQ(results[1].error().message, "SessionStart must be an array");
  EXPECT_EQ(results[2].error().message, "agent settings must be an object");
  EXPECT_EQ(read_text(h.home / ".claude/settings.json"), "{\n  // comment\n}");
  // The script is installed although the settings were refused, so a failed result doesn't mean
  // that nothing was written.
  EXPECT_TRUE(fs::exists(h.home / ".claude/hooks/quillmere-session.sh"));
}

// A FIFO at one agent's settings fails that agent at once; the others install.
TEST(InstallSessionHooks, AFifoFailsOnlyItsAgent) {
  Home h;
  fs::create_directories(h.home / ".claude");
  fs::create_directories(h.home / ".codex");
  fs::path fifo = h.home / ".claude/settings.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain read would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto results = h.install();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_NE(results[0].error().message.find(fifo.string() + " is not a regular file"), std::string::npos)
      << results[0].error().message;
  EXPECT_TRUE(results[1]) << results[1].error().message;
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(InstallSessionHooks, QuotesOddPathsAndRefusesLineBreaks) {
  TempDir dir;
  // Inside single quotes the shell leaves spaces, % and $ alone, so the apostrophe is the one
  // character in this name that needs care. A line break is refused outright.
  for (const std::string name : {"it's 100% $HOME", "line\nbreak"}) {
    fs::path home = dir / name;
    fs::create_directories(home / ".cursor");
    auto results = install_session_hooks(home, {.env = env_of({}), .helper = "/h/helper"});
    ASSERT_EQ(results.size(), 1u);
    if (name.find('\n') != std::string::npos) {
      EXPECT_EQ(results[0].error().message, "unsupported hook path");
      continue;
    }
    ASSERT_TRUE(results[0]) << results[0].error().message;
    json cursor = json::parse(read_text(home / ".cursor/hooks.json"));
    // The offset finds the apostrophe: the length of dir, one for the slash, two for "it". With
    // /tmp/ab that is 7 + 3 = 10. It becomes '\'' which closes the quote, adds an escaped one and
    // opens it again.
    EXPECT_EQ(cursor["hooks"]["sessionStart"][0]["command"],
              "sh '" + (home / ".cursor/hooks").string().replace(dir.path().string().size() + 3, 1, "'\\''") +
                  "/quillmere-session.sh' cursor");
  }
}

TEST(AgentHookTargets, FoldersFollowTheirVariables) {
  auto targets = agent_hook_targets("/h", env_of({{"CODEX_HOME", "rel/codex"}, {"GEMINI_CLI_HOME", "relative"},
                                                  {"CLAUDE_CONFIG_DIR", "\xff"}, {"COPILOT_HOME", "/c"}}));
  // Eight targets come back with no folders made, so presence is checked elsewhere and the indexes
  // below are fixed positions.
  ASSERT_EQ(targets.size(), 8u);
  EXPECT_EQ(targets[0].dir, "/h/.factory");
  EXPECT_EQ(targets[1].dir, "/h/.claude");  // not text: unset
  EXPECT_EQ(targets[2].dir, "/h/.gemini");  // a relative GEMINI_CLI_HOME is ignored
  EXPECT_EQ(targets[4].dir, "/h/.codex");   // a relative CODEX_HOME counts as unset
  EXPECT_EQ(targets[5].dir, "/c");
  EXPECT_EQ(targets[5].config_file, "hooks/quillmere.json");
  EXPECT_EQ(opencode_config_dir("/h", env_of({{"XDG_CONFIG_HOME", "/x"}})), "/x/opencode");
  EXPECT_EQ(pi_agent_dir("/h", env_of({})), "/h/.pi/agent");
  EXPECT_EQ(opencode_config_dir("/h", env_of({{"XDG_CONFIG_HOME", ""}})), "/h/.config/opencode");
  EXPECT_EQ(pi_agent_dir("/h", env_of({{"PI_CODING_AGENT_DIR", "agent"}})), "/h/.pi/agent");
  EXPECT_EQ(pi_agent_dir("/h", env_of({{"PI_CODING_AGENT_DIR", "/p"}})), "/p");
}

TEST(RemoveAgentHooks, TakesOutOnlyOurEntriesAndFiles) {
  Home h;
  for (const char* d : {".claude", ".codex", ".pi/agent", ".config/opencode", ".cursor", ".grok", "other/codex"})
    fs::create_directories(h.home / d);
  const std::string user_stop = R"({"hooks":{"Stop":[{"hooks":[{"command":"echo stop"}]}]}})";
  write_text(h.home / ".claude/settings.json", user_stop);
  write_text(h.home / ".config/opencode/cli.json", "{\"plugins\": [\"./mine\"]}");
  fs::create_directories(h.home / ".config/opencode/quillmere-session");
  // A user's file inside our own folder: removal has to keep the folder for its sake.
  write_text(h.home / ".config/opencode/quillmere-session/user.txt", "keep");
  write_text(h.home / ".cursor/hooks.json", "{\"version\":1,\"hooks\":{}}");
  // The first install goes to other/codex and the second to .codex; removal, given CODEX_HOME, has
  // to clean both.
  h.options.env = env_of({{"CODEX_HOME", (h.home / "other/codex").string()}});
  for (const auto& r : h.install()) ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(read_text(h.home / ".config/opencode/cli.json"), "{\"plugins\": [\"./mine\"]}");
  // The default ".codex" also holds our hooks from an earlier install without CODEX_HOME.
  h.options.env = env_of({});
  for (const auto& r : h.install()) ASSERT_TRUE(r);

  auto results = remove_agent_hooks(h.home, {}, env_of({{"CODEX_HOME", (h.home / "other/codex").string()}}));
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  // Compared as parsed JSON because install rewrote the layout and removal doesn't bring it back;
  // the original bytes remain in the backup checked below.
  EXPECT_EQ(json::parse(read_text(h.home / ".claude/settings.json")), json::parse(user_stop));
  // An event list left empty is dropped, but the hooks object stays. The same goes for the two
  // Codex files, which the installer itself created.
  EXPECT_EQ(read_text(h.home / ".cursor/hooks.json"), "{\n  \"hooks\": {},\n  \"version\": 1\n}");
  for (const char* d : {".codex", "other/codex"})
    EXPECT_EQ(json::parse(read_text(h.home / d / "hooks.json")), (json{{"hooks", json::object()}})) << d;
  EXPECT_FALSE(fs::exists(h.home / ".grok/hooks/quillmere.json"));
  EXPECT_FALSE(fs::exists(h.home / ".claude/hooks/quillmere-session.sh"));
  EXPECT_FALSE(fs::exists(h.home / ".pi/agent/extensions/quillmere-session.ts"));
  EXPECT_EQ(read_text(h.home / ".config/opencode/tui.jsonc"), "{}");  // the member we added goes whole
  EXPECT_EQ(read_text(h.home / ".config/opencode/cli.json"), "{\"plugins\": [\"./mine\"]}");
  EXPECT_FALSE(fs::exists(h.home / ".config/opencode/quillmere-session.js"));
  EXPECT_EQ(read_text(h.home / ".config/opencode/quillmere-session/user.txt"), "keep");
  EXPECT_EQ(read_text(h.home / ".claude/settings.quillmere-backup"), user_stop);

  // A second removal finds nothing to do.
  auto before = snapshot(h.home);
  for (const auto& r : remove_agent_hooks(h.home, {}, env_of({}))) EXPECT_TRUE(r);
  EXPECT_EQ(snapshot(h.home), before);
}

TEST(RemoveAgentHooks, UnsafeEditsAreReportedAndLeaveTheFiles) {
  Home h;
  fs::create_directories(h.home / ".config/opencode");
  fs::create_directories(h.home / ".claude/hooks");
  // The plug-in is listed twice, which removal refuses to edit instead of taking out one or both.
  write_text(h.home / ".config/opencode/tui.json", "{\"plugin\": [\"./quillmere-session.js\", \"./quillmere-session.js\"]}");
  write_text(h.home / ".config/opencode/quillmere-session.js", "x");
  write_text(h.home / ".claude/settings.json", "{ // c\n}");
  write_text(h.home / ".claude/hooks/quillmere-session.sh", "x");
  std::vector<std::string> errors;
  for (const auto& r : remove_agent_hooks(h.home, {}, env_of({})))
    if (!r) errors.push_back(r.error().message);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (h.home / ".config/opencode/tui.json").string() + ": " + std::string(kUnsafeListEdit));
  EXPECT_TRUE(errors[1].starts_with((h.home / ".claude/settings.json").string() + ": "));
  // The settings couldn't be edited and may still name these files, so they stay; deleting them
  // could leave an agent calling a missing script.
  EXPECT_TRUE(fs::exists(h.home / ".config/opencode/quillmere-session.js"));
  EXPECT_TRUE(fs::exists(h.home / ".claude/hooks/quillmere-session.sh"));
}

// Files the user's editor shaped: a leading byte-order mark, a plug-in list
// laid out over several lines. Install then remove gives the bytes back.
TEST(RemoveAgentHooks, KeepsTheUsersBytes) {
  Home h;
  fs::create_directories(h.home / ".gemini");
  fs::create_directories(h.home / ".config/opencode");
  // A comment, a list over several lines and a trailing comma: none of these would survive a parse
  // and rewrite.
  const std::string tui = "{\n  // mine\n  \"plugin\": [\n    \"./mine.js\",\n    \"./other.js\"\n  ],\n}\n";
  write_text(h.home / ".config/opencode/tui.jsonc", tui);
  for (const auto& r : h.install()) ASSERT_TRUE(r) << r.error().message;
  ASSERT_NE(read_text(h.home / ".config/opencode/tui.jsonc"), tui);
  // The user's editor adds a byte-order mark after our install.
  const fs::path gemini = h.home / ".gemini/settings.json";
  const std::string installed = read_text(gemini);
  ASSERT_NE(installed.find("quillmere-session"), std::string::npos);
  write_text(gemini, "\xEF\xBB\xBF" + installed);

  for (const auto& r : remove_agent_hooks(h.home, {}, env_of({}))) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(h.home / ".config/opencode/tui.jsonc"), tui);
  const std::string after = read_text(gemini);
  // No original text exists for this file, as install created it, so the test checks the mark and
  // the absence of our script.
  EXPECT_TRUE(after.starts_with("\xEF\xBB\xBF{")) << after;
  EXPECT_EQ(after.find("quillmere-session"), std::string::npos) << after;
}

TEST(AgentHooksMarker, HoldsItsSentence) {
  TempDir home;
  EXPECT_FALSE(agent_hooks_removed(home.path()));
  ASSERT_TRUE(set_agent_hooks_removed(home.path(), true));
  EXPECT_TRUE(agent_hooks_removed(home.path()));
  EXPECT_EQ(read_text(home / ".orvel/agent/agent-hooks-removed"), "Quillmere will not add its agent hooks until restored.\n");
  ASSERT_TRUE(set_agent_hooks_removed(home.path(), false));
  EXPECT_FALSE(agent_hooks_removed(home.path()));
  // Clearing a mark that is already gone succeeds.
  ASSERT_TRUE(set_agent_hooks_removed(home.path(), false));
}

}  // namespace
}  // namespace qm::integrations
