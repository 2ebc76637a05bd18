/*
 * Checks where each agent's configuration file is looked for, given a home folder and a set of
 * environment variables. The variables come from env_of instead of the real environment, so
 * settings on the machine running the tests do not matter. The first two tests work with paths
 * that need not exist, while the last one creates files in a temporary folder because the choice
 * then depends on what is there.
 */
#include "plugins/mcp_config/agent_table.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace qm::mcp_config {
namespace {
namespace fs = std::filesystem;

// The returned function owns its map, so it may outlive the call. A name that is not in the map
// gives nullopt, as for an unset variable.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

fs::path file_of(const std::vector<AgentConfigTarget>& rows, const std::string& id) {
  for (const auto& r : rows)
    if (r.id == id) return r.config_file;
  // An unknown id gives an empty path, which then fails the caller's comparison instead of
  // stopping the test.
  return {};
}

TEST(AgentConfigTargets, ThirteenRowsInOrderWithDefaultFolders) {
  const fs::path H = "/h/ann";
  auto rows = agent_config_targets(H, env_of({}));
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pi", "claude", "codex", "gemini", "opencode", "droid", "cursor", "copilot",
                                           "amp", "qwen", "kimi", "kiro", "auggie"}));
  EXPECT_EQ(file_of(rows, "pi"), "/h/ann/.pi/agent/mcp.json");
  EXPECT_EQ(file_of(rows, "codex"), "/h/ann/.codex/config.toml");
  EXPECT_EQ(file_of(rows, "opencode"), "/h/ann/.config/opencode/opencode.json");
  EXPECT_EQ(file_of(rows, "amp"), "/h/ann/.config/amp/settings.json");
  EXPECT_EQ(file_of(rows, "kiro"), "/h/ann/.kiro/settings/mcp.json");
  // Index 8 is amp and index 2 is codex in the order checked above, so inserting a row before them
  // shifts these two lines as well.
  EXPECT_EQ(rows[8].format.key, "amp.mcpServers");
  EXPECT_TRUE(rows[2].format.toml);
}

TEST(AgentConfigTargets, FolderVariables) {
  const fs::path H = "/h/ann";
  struct Case {
    const char* var;
    std::string value;
    const char* id;
    fs::path file;
  };
  // A relative value is ignored and the default folder is used. CODEX_HOME names the configuration
  // folder itself, so /c gives /c/config.toml, while GEMINI_CLI_HOME stands in for the home folder
  // and /g gives /g/.gemini/settings.json. KIRO_HOME is special when it points at the home folder:
  // .kiro is then added, also for the spelling //h/./ann//. /h/Ann differs in case and a backslash
  // is an ordinary character, so both count as other folders.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/x", "opencode", "/x/opencode/opencode.json"},
      {"XDG_CONFIG_HOME", "rel", "opencode", "/h/ann/.config/opencode/opencode.json"},
      {"XDG_CONFIG_HOME", "", "amp", "/h/ann/.config/amp/settings.json"},
      {"CODEX_HOME", "/c", "codex", "/c/config.toml"},
      {"CODEX_HOME", "c", "codex", "/h/ann/.codex/config.toml"},
      {"KIMI_CODE_HOME", "k", "kimi", "/h/ann/.kimi-code/mcp.json"},
      {"KIMI_CODE_HOME", "/k", "kimi", "/k/mcp.json"},
      {"PI_CODING_AGENT_DIR", "./p", "pi", "/h/ann/.pi/agent/mcp.json"},
      {"KIRO_HOME", "/h/ann/", "kiro", "/h/ann/.kiro/settings/mcp.json"},
      {"KIRO_HOME", "//h/./ann//", "kiro", "/h/ann/.kiro/settings/mcp.json"},
      {"KIRO_HOME", "/h/Ann", "kiro", "/h/Ann/settings/mcp.json"},
      {"KIRO_HOME", "/h/ann\\", "kiro", "/h/ann\\/settings/mcp.json"},
      {"KIRO_HOME", "r", "kiro", "/h/ann/.kiro/settings/mcp.json"},
      {"GEMINI_CLI_HOME", "/g", "gemini", "/g/.gemini/settings.json"},
      {"GEMINI_CLI_HOME", "g", "gemini", "/h/ann/.gemini/settings.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_of(agent_config_targets(H, env_of({{c.var, c.value}})), c.id), c.file) << c.var << "=" << c.value;
}

TEST(AgentConfigTargets, FilesChosenByWhatExists) {
  test::TempDir dir;
  const fs::path H = dir.path();
  fs::create_directories(H / ".config/opencode");
  test::write_text(H / ".config/opencode/opencode.jsonc", "{}");
  fs::create_directories(H / ".amp");
  fs::create_directories(H / ".pi/agent/mcp-adapter.json");  // a folder of that name counts
  auto rows = agent_config_targets(H, env_of({}));
  EXPECT_EQ(file_of(rows, "opencode"), H / ".config/opencode/opencode.jsonc");
  EXPECT_EQ(file_of(rows, "pi"), H / ".pi/agent/mcp-adapter.json");
  // With both files present, opencode.json wins over opencode.jsonc. The rows have to be fetched
  // again because the choice is made when the list is built.
  test::write_text(H / ".config/opencode/opencode.json", "{}");
  rows = agent_config_targets(H, env_of({}));
  EXPECT_EQ(file_of(rows, "opencode"), H / ".config/opencode/opencode.json");
  std::vector<std::string> installed;
  for (const auto& r : installed_agent_targets(H, env_of({}))) installed.push_back(r.id);
  // The folders created above are enough to count as installed, and the order is that of the full
  // table. For amp the .amp folder is the sign, although its configuration file stays under
  // .config/amp, where nothing exists yet.
  EXPECT_EQ(installed, (std::vector<std::string>{"pi", "opencode", "amp"}));
  EXPECT_EQ(file_of(rows, "amp"), H / ".config/amp/settings.json");
}

}  // namespace
}  // namespace qm::mcp_config
