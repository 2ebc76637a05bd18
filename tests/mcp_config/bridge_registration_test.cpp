/*
 * Checks how the plugin bridge is entered in an agent's configuration file, from recognising an
 * existing entry to writing a new one. The first tests work on text and on the shape of the entry
 * for different agents. The later ones use real files in a temporary folder and check which bytes
 * survive, when a backup is made and what happens if another program writes the same file in
 * between. A hook that runs just before the final check plays that other program, so these
 * conflicts need no threads or timing.
 */
#include "plugins/mcp_config/bridge_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "integrations/config_write.h"
#include "plugins/mcp_config/config_file_edit.h"
#include "support/test_support.h"

namespace qm::mcp_config {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_text;
using test::write_text;

// The first member says whether the file is TOML; the two formats let the tests cover a JSON and a
// TOML configuration.
const ConfigFormat kClaude{false, EntryStyle::Typed, "mcpServers"};
const ConfigFormat kCodex{true, EntryStyle::Plain, ""};
const std::string kScript = "/data/plugins/mcp-bridge.cjs";

TEST(CheckAgentRegistration, Cases) {
  struct Case {
    std::string text;
    std::optional<bool> registered;  // nothing: the error
    std::string error = {};
  };
  // An entry counts as ours if kScript is among args or in a command array. A command that is just
  // the script as a string does not count and is reported as another install. The entry is
  // disabled by the boolean false or by exposure "hidden"; the string "false" for enabled has no
  // such effect. A missing list means not registered, while a null list is an error.
  const Case cases[] = {
      {"", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  \n", false},
      {"{\"mcpServers\": {}}", false},
      {"{\"mcpServers\": null}", std::nullopt, "mcpServers must be an object"},
      {"[]", std::nullopt, "config must be an object"},
      {"{\"mcpServers\": {\"quillmere\": {\"command\": \"node\", \"args\": [\"" + kScript + "\"]}}}", true},
      {"{\"mcpServers\": {\"quillmere\": {\"command\": [\"node\", \"" + kScript + "\"]}}}", true},
      {"{\"mcpServers\": {\"quillmere\": {\"args\": [\"/other/mcp-bridge.cjs\"]}}}", std::nullopt,
       std::string(kAnotherInstall)},
      {"{\"mcpServers\": {\"quillmere\": {\"args\": [], \"command\": \"" + kScript + "\"}}}", std::nullopt,
       std::string(kAnotherInstall)},
      {"{\"mcpServers\": {\"quillmere\": {\"args\": [\"" + kScript + "\"], \"enabled\": false}}}", std::nullopt,
       std::string(kBridgeDisabled)},
      {"{\"mcpServers\": {\"quillmere\": {\"args\": [\"" + kScript + "\"], \"exposure\": \"hidden\"}}}", std::nullopt,
       std::string(kBridgeDisabled)},
      {"{\"mcpServers\": {\"quillmere\": {\"args\": [\"" + kScript + "\"], \"enabled\": \"false\"}}}", true},
  };
  for (const auto& c : cases) {
    auto got = check_agent_registration(kClaude, c.text, kScript);
    // This asks whether a value is present, not whether it is true: the rows with false come
    // through here as well.
    if (c.registered) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.registered) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // In TOML the entry is looked for under mcp_servers, not under the mcpServers of the JSON
  // formats.
  auto toml = check_agent_registration(kCodex, "[mcp_servers.quillmere]\nargs = [\"" + kScript + "\"]\n", kScript);
  ASSERT_TRUE(toml);
  EXPECT_TRUE(*toml);
}

TEST(BuildBridgeEntry, ShapesPerStyle) {
  const std::vector<std::string> a = {kScript};
  // The texts list members in name order, so they can be compared as whole strings.
  EXPECT_EQ(build_bridge_entry(EntryStyle::Plain, "node", a).dump(), R"({"args":["/data/plugins/mcp-bridge.cjs"],"command":"node"})");
  EXPECT_EQ(build_bridge_entry(EntryStyle::Copilot, "node", a).dump(),
            R"({"args":["/data/plugins/mcp-bridge.cjs"],"command":"node","tools":["*"],"type":"local"})");
  // This style has no args member: the runtime and the script form one command array, with the
  // runtime first.
  EXPECT_EQ(build_bridge_entry(EntryStyle::OpenCode, "/b/bun", a).dump(),
            R"({"command":["/b/bun","/data/plugins/mcp-bridge.cjs"],"enabled":true,"type":"local"})");
  // The extras depend on the file name. mcp-adapter.json gets directTools and lifecycle, mcp.json
  // gets exposure, and an agent with an id other than pi gets none.
  AgentConfigTarget pi{"pi", "Pi", {}, "/p/mcp-adapter.json", {}};
  EXPECT_EQ(pi_bridge_extras(pi)->dump(),
            R"({"description":"Enabled Quillmere plugins and guidance for using their tools in this terminal","directTools":true,"lifecycle":"keep-alive"})");
  pi.config_file = "/p/mcp.json";
  EXPECT_EQ((*pi_bridge_extras(pi))["exposure"], "direct");
  pi.id = "claude";
  EXPECT_FALSE(pi_bridge_extras(pi));
}

TEST(RegisterBridgeInConfig, WritesOnceKeepsMarksAndBacksUp) {
  test::TempDir dir;
  // Neither a nor a/b exists, so registration has to create the folders before it writes.
  fs::path file = dir / "a/b/settings.json";
  ASSERT_TRUE(register_bridge_in_config(file, kClaude, "node", {kScript}, std::nullopt));
  EXPECT_TRUE(read_text(file).starts_with("{\n  \"mcpServers\": {"));
  EXPECT_FALSE(fs::exists(dir / "a/b/settings.quillmere-backup"));  // nothing to back up

  fs::path marked = dir / "m.json";
  // The sample combines a byte order mark, CRLF line ends, a comment and a trailing comma, which a
  // plain parse and rewrite would lose.
  const std::string old = "\xEF\xBB\xBF{\r\n  // me\r\n  \"x\": 1,\r\n}\r\n";
  write_text(marked, old);
  ASSERT_TRUE(register_bridge_in_config(marked, kClaude, "node", {kScript}, std::nullopt));
  std::string now = read_text(marked);
  // The new member goes directly after the opening brace with a bare line feed, and a comma joins
  // it to the old text. From there on the old bytes follow unchanged, CRLF included.
  EXPECT_TRUE(now.starts_with("\xEF\xBB\xBF{\n  \"mcpServers\": { \"quillmere\": ")) << now;
  EXPECT_TRUE(now.ends_with(",\r\n  // me\r\n  \"x\": 1,\r\n}\r\n"));
  // The backup holds the text from before the edit. Its name replaces the extension, so m.json
  // gives m.quillmere-backup.
  EXPECT_EQ(read_text(dir / "m.quillmere-backup"), old);
  struct stat before{};
  ::stat(marked.c_str(), &before);
  // The entry is already there, so a second registration succeeds and leaves the text as it was,
  // without adding another.
  ASSERT_TRUE(register_bridge_in_config(marked, kClaude, "node", {kScript}, std::nullopt));
  EXPECT_EQ(read_text(marked), now);

  // A list that existed gives the old bytes back on removal.
  const std::string listed = "\xEF\xBB\xBF{\r\n  \"mcpServers\": {\r\n    \"a\": {}\r\n  }\r\n}\r\n";
  auto inserted = set_bridge_entry(listed, kClaude, false, std::nullopt, "node", {kScript});
  ASSERT_TRUE(inserted);
  auto removed = remove_target_bridge_entry(*inserted, kClaude);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, listed);
}

TEST(RegisterBridgeInConfig, OthersEntriesAndBrokenFilesStayUntouched) {
  test::TempDir dir;
  fs::path other = dir / "o.json";
  const std::string text = "{\"mcpServers\": {\"quillmere\": {\"args\": [\"/x/mcp-bridge.cjs\"]}}}";
  write_text(other, text);
  // An entry that points to a different script belongs to another install and is refused, not
  // overwritten. The same goes for a file that cannot be parsed: the call fails and its bytes
  // stay.
  auto r = register_bridge_in_config(other, kClaude, "node", {kScript}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAnotherInstall);
  EXPECT_EQ(read_text(other), text);
  fs::path broken = dir / "b.json";
  write_text(broken, "{\"mcpServers\": ");
  EXPECT_FALSE(register_bridge_in_config(broken, kClaude, "node", {kScript}, std::nullopt));
  EXPECT_EQ(read_text(broken), "{\"mcpServers\": ");
}

TEST(FindBridgeRuntime, AbsoluteExecutableEntriesOnly) {
  test::TempDir dir;
  auto make = [&](const fs::path& p, bool exec) {
    test::write_executable(p, "#!/bin/sh\n", exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  make(dir / "rel/node", true);
  make(dir / "plain/node", false);
  make(dir / "bun/bin/bun", true);
  auto env = [&](std::string path) {
    // The path is captured by copy because the lookup is used after this lambda has returned.
    // Other variables read as unset.
    return EnvLookup([path](std::string_view n) -> std::optional<std::string> {
      if (n == "PATH") return path;
      return std::nullopt;
    });
  };
  std::string bun = (dir / "bun/bin/bun").string();
  // A relative entry is the working folder: a planted node there must not win.
  EXPECT_EQ(find_bridge_runtime(env("rel::" + (dir / "plain").string() + ":" + (dir / "bun/bin").string())), bun);
  // Given as an absolute folder, the same node is accepted. The answer is then the bare name node,
  // whereas bun above comes back as a full path.
  EXPECT_EQ(find_bridge_runtime(env((dir / "rel").string() + ":" + (dir / "bun/bin").string())), "node");
  EXPECT_FALSE(find_bridge_runtime(env("")));
}

TEST(EditConfigFile, AnotherWriterBetweenReadAndRenameIsKept) {
  test::TempDir dir;
  fs::path file = dir / "c.json";
  write_text(file, "{\"a\": 1}");
  int injected = 0;
  // In the first round the hook replaces the file after it was read, so the final check sees a
  // change and the edit starts over. The second round reads {"a": 2}, adds the space, and the hook
  // leaves the file alone. It has run twice by then, hence the count of 2.
  auto status = edit_config_file(
      file, {.edit = [](const std::string& text) -> Result<std::string> { return text + " "; },
             .keep_backup = false,
             .before_final_check =
                 [&] {
                   if (injected++ == 0) write_text(file, "{\"a\": 2}");
                 }});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(read_text(file), "{\"a\": 2} ");  // redone on the other writer's text
  EXPECT_EQ(injected, 2);

  int writes = 0;
  // Here the hook writes a new text in each round: n is 1, then 2, then 3. After the third round
  // the edit stops with an error, and the other writer's last text stays in the file.
  auto gives_up = edit_config_file(
      file, {.edit = [](const std::string& text) -> Result<std::string> { return text + "x"; },
             .keep_backup = false,
             .before_final_check = [&] { write_text(file, "{\"n\": " + std::to_string(++writes) + "}"); }});
  ASSERT_FALSE(gives_up);
  EXPECT_EQ(gives_up.error().message, kChangedWhileEditing);
  EXPECT_EQ(read_text(file), "{\"n\": 3}");
  EXPECT_EQ(writes, 3);
}

TEST(WriteConfigIfChanged, ExpectedTextGuardsTheRename) {
  test::TempDir dir;
  fs::path file = dir / "s.json";
  write_text(file, "old");
  // There is no second round at this level: the file no longer holds the expected text, so the
  // call fails and leaves "theirs" in place. Retrying is up to the caller.
  auto changed = integrations::write_config_if_changed(
      file, "new", {.keep_backup = false, .expected_text = "old", .before_final_check = [&] { write_text(file, "theirs"); }});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, integrations::kConfigChangedWhileEditing);
  EXPECT_EQ(read_text(file), "theirs");
  // No file stands at this path yet, and the guarded write creates it instead of refusing.
  ASSERT_TRUE(integrations::write_config_if_changed(dir / "fresh.json", "x", {.expected_text = ""}));
  EXPECT_EQ(read_text(dir / "fresh.json"), "x");
}

}  // namespace
}  // namespace qm::mcp_config
