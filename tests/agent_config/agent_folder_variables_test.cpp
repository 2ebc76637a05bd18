// Every agent folder variable set empty or relative, with the program started
// in a project ("quillmere ."): every writer into agents' folders (session
// hooks, the status line, MCP entries, skills, the first terminal's steps and
// its session record) and the removal leave the working folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using test::DriverClient;
using test::ojson;
using test::read_text;
using test::write_text;

const std::vector<std::string> kVariables = {
    "XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "PI_CODING_AGENT_DIR", "GEMINI_CLI_HOME", "QWEN_HOME",
    "COPILOT_HOME",    "GROK_HOME",         "CURSOR_CONFIG_DIR", "KIMI_CODE_HOME", "KIRO_HOME"};
const std::vector<std::string> kValues = {"", ".", "rel", "./x", "~/x"};

// Every entry below the folder: bytes and modification time for files, a mark for the rest.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string key = fs::relative(e.path(), root).string();
    if (e.is_regular_file())
      out[key] = read_text(e.path()) + "@" + std::to_string(e.last_write_time().time_since_epoch().count());
    else
      out[key] = e.is_directory() ? "<dir>" : "<other>";
  }
  return out;
}

struct ProjectFolders {
  test::DriverSandbox box;
  fs::path home = box.home;
  fs::path project = box.root / "project";

  ProjectFolders() {
    for (const char* d : {".claude", ".codex", ".gemini", ".pi/agent", ".cursor", ".qwen", ".copilot", ".grok",
                          ".factory", ".config/opencode", ".config/amp", ".kimi-code", ".kiro", ".augment"})
      fs::create_directories(home / d);
    write_text(home / ".claude/settings.json", "{}");
    // What each relative value would name below the working folder, with the
    // folders the writers look for there, and a committed agent setting.
    for (const char* base : {".", "rel", "x", "~/x"})
      for (const char* d : {"", "opencode", "amp", ".gemini", "hooks", "extensions", "settings", "skills", "agent"})
        fs::create_directories(project / base / d);
    fs::create_directories(project / ".claude");
    write_text(project / ".claude/settings.json", "{\"statusLine\":{\"type\":\"command\",\"command\":\"mine\"}}\n");
    write_text(project / "settings.json", "{}\n");
    write_text(project / "README", "mine\n");
  }

  DriverClient::Options options(const std::vector<std::pair<std::string, std::string>>& set) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    for (const auto& v : kVariables) env.push_back({v, std::nullopt});
    for (const auto& [name, value] : set) env.push_back({name, value});
    DriverClient::Options o = box.options(env);
    o.cwd = project.string();
    return o;
  }
};

// Runs every writer and the removal; failures name the case.
void run_writers(DriverClient& d, const std::string& label, bool with_terminal) {
  if (with_terminal) {
    auto ensured = d.call("pty_ensure",
                          {{"sessionId", "t1"}, {"shell", "/bin/sh"}, {"args", {"-c", "exit 0"}}, {"env", ojson::array()}},
                          "main", std::chrono::seconds(20));
    EXPECT_TRUE(ensured.contains("ok")) << label << ensured.dump();
  }
  auto restored = d.call("agent_configs_restore", ojson::object(), "main", std::chrono::seconds(20));
  EXPECT_EQ(restored["ok"]["errors"], ojson::array()) << label << restored.dump();
  const ojson server = {{"name", "srv"}, {"transport", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}, {"url", ""}};
  const ojson agents = {"pi",  "claude", "codex", "gemini", "opencode", "droid", "cursor",
                        "copilot", "amp", "qwen", "kimi",  "kiro",     "auggie"};
  auto added = d.call("mcp_server_add", {{"agents", agents}, {"server", server}});
  EXPECT_EQ(added["ok"], ojson::array()) << label << added.dump();
  for (const char* harness : {"agents", "claude", "codex", "opencode", "droid", "cursor", "copilot", "gemini"}) {
    auto created = d.call("skills_create", {{"harness", harness}, {"name", "review"}, {"description", "d"}});
    EXPECT_TRUE(created.contains("ok")) << label << harness << created.dump();
  }
  for (const char* id : {"pi", "claude", "codex", "gemini", "opencode", "cursor", "qwen", "kimi", "kiro"}) {
    auto removed = d.call("mcp_server_remove", {{"agent", id}, {"scope", "user"}, {"name", "srv"}});
    EXPECT_TRUE(removed.contains("ok")) << label << id << removed.dump();
  }
  auto cleaned = d.call("agent_configs_remove", ojson::object(), "main", std::chrono::seconds(20));
  EXPECT_TRUE(cleaned.contains("ok")) << label << cleaned.dump();
}

TEST(AgentFolderVariables, EachEmptyOrRelativeValueCountsAsUnsetForEveryWriter) {
  // One thread per variable, each with sandboxes of its own.
  std::vector<std::thread> threads;
  for (const auto& variable : kVariables) threads.emplace_back([&variable] {
    for (const auto& value : kValues) {
      const std::string label = variable + "=\"" + value + "\": ";
      ProjectFolders p;
      auto before = tree_snapshot(p.project);
      DriverClient d(p.options({{variable, value}}));
      run_writers(d, label, false);
      EXPECT_EQ(tree_snapshot(p.project), before) << label << d.stderr_text();
      EXPECT_EQ(d.finish(), 0) << label;
    }
  });
  for (auto& t : threads) t.join();
}

// All of them at once, with the first terminal's install steps and its session record.
TEST(AgentFolderVariables, AllRelativeAtOnceWithATerminal) {
  for (const auto& value : kValues) {
    const std::string label = "all=\"" + value + "\": ";
    ProjectFolders p;
    auto before = tree_snapshot(p.project);
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& v : kVariables) set.push_back({v, value});
    DriverClient d(p.options(set));
    run_writers(d, label, true);
    EXPECT_EQ(tree_snapshot(p.project), before) << label;
    EXPECT_TRUE(fs::exists(p.home / ".codex/skills/review")) << label;
    EXPECT_EQ(d.finish(), 0) << label;
  }
}

// The status line goes to the home folder's Claude folder when the variable is
// relative, and its removal gives the user's own line back there.
TEST(AgentFolderVariables, StatusLineOfARelativeClaudeFolderIsTheHomeFolders) {
  ProjectFolders p;
  write_text(p.home / ".claude/settings.json", "{\"statusLine\":{\"type\":\"command\",\"command\":\"echo home\"}}");
  DriverClient d(p.options({{"CLAUDE_CONFIG_DIR", "./.claude"}}));
  auto restored = d.call("agent_configs_restore", ojson::object(), "main", std::chrono::seconds(20));
  ASSERT_EQ(restored["ok"]["errors"], ojson::array()) << restored.dump();
  EXPECT_NE(read_text(p.home / ".claude/settings.json").find("quillmere-statusline"), std::string::npos);
  EXPECT_EQ(read_text(p.project / ".claude/settings.json"), "{\"statusLine\":{\"type\":\"command\",\"command\":\"mine\"}}\n");
  ASSERT_TRUE(d.call("agent_configs_remove", ojson::object(), "main", std::chrono::seconds(20)).contains("ok"));
  EXPECT_EQ(ojson::parse(read_text(p.home / ".claude/settings.json"))["statusLine"]["command"], "echo home");
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm
