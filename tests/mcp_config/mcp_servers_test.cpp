/*
 * Calls the functions that locate, read, add and remove agents' servers directly, without starting
 * the program. The tests that touch files build a temporary home, pass a lookup that knows no
 * environment variables, and compare the returned rows or the exact bytes on disk. Adding reports
 * problems as a list of label and message pairs, so one agent can fail while others succeed.
 * Removing and parsing a new server instead return either a value or an error with a message.
 */
#include "plugins/mcp_config/mcp_servers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/json.h"
#include "support/test_support.h"

namespace qm::mcp_config {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Answers every lookup with nothing, so default folders apply and the variables of the machine
// running the tests cannot change a path.
EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// The temporary folder must be declared before the path taken from it. The six folders made here
// decide which agents count as present; Amp has none, and the tests below rely on that.
struct Home {
  test::TempDir dir;
  fs::path H = dir.path();
  Home() {
    for (const char* d : {".claude", ".codex", ".gemini", ".config/opencode", ".cursor", ".copilot"})
      fs::create_directories(H / d);
  }
};

// Flattens the rows to agent/scope/name in the order received, so comparing the result checks
// sorting as well as content.
std::vector<std::string> rows_of(const fw::json& inventory) {
  std::vector<std::string> out;
  for (const auto& s : inventory["servers"])
    out.push_back(s["agent"].get<std::string>() + "/" + s["scope"].get<std::string>() + "/" +
                  s["name"].get<std::string>());
  return out;
}

TEST(McpServerLocations, ProjectFilesAndClaudeLocal) {
  Home h;
  // One key has a trailing slash and the other differs from it only in letter case; the project
  // asked for below is /w/App without the slash.
  write_text(h.H / ".claude.json",
             R"({"projects": {"/w/App/": {"mcpServers": {"l": {"command": "x"}}}, "/w/app": {"mcpServers": {"z": {}}}}})");
  auto locs = list_mcp_server_locations(h.H, no_env(), "/w/App");
  std::vector<std::string> got;
  for (const auto& l : locs) got.push_back(l.agent + ":" + l.scope + ":" + l.path.string());
  const std::string H = h.H.string();
  // Locations are listed whether or not the file exists, as only .claude.json was written. Copilot
  // has a user location but no project one.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude:user:" + H + "/.claude.json", "claude:local:" + H + "/.claude.json",
                     "claude:project:/w/App/.mcp.json", "codex:user:" + H + "/.codex/config.toml",
                     "codex:project:/w/App/.codex/config.toml", "gemini:user:" + H + "/.gemini/settings.json",
                     "gemini:project:/w/App/.gemini/settings.json",
                     "opencode:user:" + H + "/.config/opencode/opencode.json", "opencode:project:/w/App/opencode.json",
                     "cursor:user:" + H + "/.cursor/mcp.json", "cursor:project:/w/App/.cursor/mcp.json",
                     "copilot:user:" + H + "/.copilot/mcp-config.json"}));
  // The key path keeps the key as the file spells it, slash included, because that spelling is
  // needed to reach the object again.
  EXPECT_EQ(locs[1].key_path, (std::vector<std::string>{"projects", "/w/App/", "mcpServers"}));
  // Another letter case is another project.
  auto other = list_mcp_server_locations(h.H, no_env(), "/w/APP");
  // No key matches, so the local location is missing and the project file moves up to second
  // place.
  EXPECT_EQ(other[1].scope, "project");
  // The home folder as project lists no user file twice.
  size_t project_rows = 0;
  // The trailing slash must not hide that this is the home folder. The project paths of codex,
  // gemini and cursor fall on their user files and drop out.
  for (const auto& l : list_mcp_server_locations(h.H, no_env(), h.H.string() + "/"))
    project_rows += l.scope == "project";
  EXPECT_EQ(project_rows, 2u);  // .mcp.json and opencode.json
}

TEST(ReadMcpServers, RowsMaskedInByteOrder) {
  Home h;
  // Mixes a byte order mark, a comment, a trailing comma, a number among the arguments and an
  // entry that is not an object; none of these may make the file unreadable.
  write_text(h.H / ".claude.json", "\xEF\xBB\xBF{\"mcpServers\": {\n"
                                   "  // comment\n"
                                   "  \"zeta\": {\"command\": \"npx\", \"args\": [\"srv\", \"--token\", \"abc\", 3000]},\n"
                                   "  \"Alpha\": {\"url\": \"https://user:pw@h/mcp\", \"type\": \"sse\", \"disabled\": true},\n"
                                   "  \"quillmere\": {\"command\": \"node\", \"args\": [\"/d/mcp-bridge.cjs\"]},\n"
                                   "  \"odd\": 5,\n}}");
  write_text(h.H / ".codex/config.toml", "[mcp_servers.t]\nurl = \"http://h?api_key=s3cret\"\nenabled = false\n");
  auto inv = read_mcp_servers(h.H, no_env(), std::nullopt);
  // Capital letters sort before small ones in byte order, so Alpha comes first although zeta is
  // first in the file. Codex follows because rows are grouped by agent.
  EXPECT_EQ(rows_of(inv), (std::vector<std::string>{"claude/user/Alpha", "claude/user/odd", "claude/user/quillmere",
                                                    "claude/user/zeta", "codex/user/t"}));
  const auto& s = inv["servers"];
  EXPECT_EQ(s[0]["transport"], "sse");
  EXPECT_EQ(s[0]["target"], "https://\u2022\u2022\u2022\u2022@h/mcp");
  EXPECT_EQ(s[0]["enabled"], false);
  // The entry whose value is 5 still gets a row, with the default transport and an empty target.
  EXPECT_EQ(s[1]["transport"], "stdio");
  EXPECT_EQ(s[1]["target"], "");
  // The flag is set although this test never creates the script the entry names.
  EXPECT_EQ(s[2]["managed"], true);
  // The number 3000 does not show up, since only text arguments go into the target.
  EXPECT_EQ(s[3]["target"], "npx srv --token \u2022\u2022\u2022\u2022");
  EXPECT_EQ(s[4]["target"], "http://h?api_key=\u2022\u2022\u2022\u2022");
  EXPECT_EQ(s[4]["enabled"], false);
  EXPECT_EQ(inv["agents"].size(), 6u);
  // Comparing the dumped text fixes the order of the keys too.
  EXPECT_EQ(inv["agents"][0].dump(), "{\"id\":\"claude\",\"name\":\"Claude Code\",\"configPath\":\"" +
                                         (h.H / ".claude.json").string() + "\"}");
}

TEST(AddMcpServer, ShapesFailuresAndChecks) {
  Home h;
  // Cursor and Codex already hold the name, once in JSON and once in TOML, so both formats are
  // checked for duplicates.
  write_text(h.H / ".cursor/mcp.json", "{\"mcpServers\": {\"docs\": {}}}");
  write_text(h.H / ".codex/config.toml", "[mcp_servers.docs]\nurl = \"u\"\n");
  for (const char* f : {".claude.json", ".config/opencode/opencode.json", ".copilot/mcp-config.json"})
    write_text(h.H / f, "{}");
  NewServer http{"docs", "http", "", {}, "https://h/mcp"};
  // Cursor is asked for before Codex but reported after it, so failures follow the program's agent
  // order. The repeated claude, the unknown nope and the absent amp cause no failure.
  auto failures = add_mcp_server(h.H, no_env(), {"gemini", "cursor", "codex", "claude", "claude", "nope", "amp"}, http);
  EXPECT_EQ(failures, (FailureList{{"Codex", "A server named \"docs\" already exists"},
                                   {"Cursor CLI", "A server named \"docs\" already exists"}}));
  // Gemini had no file, so one is created. It stores an HTTP address under httpUrl, where Claude
  // uses type and url.
  EXPECT_EQ(read_text(h.H / ".gemini/settings.json"),
            "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"httpUrl\": \"https://h/mcp\"\n    }\n  }\n}");
  EXPECT_NE(read_text(h.H / ".claude.json").find("{\"type\":\"http\",\"url\":\"https://h/mcp\"}"), std::string::npos);

  // The transport is compared with case: "HTTP" is not "http", so this server is written as a
  // command.
  NewServer stdio{"s1", "HTTP", "npx", {"-y", "pkg"}, ""};
  EXPECT_TRUE(add_mcp_server(h.H, no_env(), {"opencode", "copilot", "codex"}, stdio).empty());
  EXPECT_NE(read_text(h.H / ".config/opencode/opencode.json")
                .find("\"s1\": {\"command\":[\"npx\",\"-y\",\"pkg\"],\"enabled\":true,\"type\":\"local\"}"),
            std::string::npos);
  // Copilot entries also carry a tools list and the type local.
  EXPECT_NE(read_text(h.H / ".copilot/mcp-config.json")
                .find("{\"args\":[\"-y\",\"pkg\"],\"command\":\"npx\",\"tools\":[\"*\"],\"type\":\"local\"}"),
            std::string::npos);
  EXPECT_TRUE(read_text(h.H / ".codex/config.toml")
                  .ends_with("\n[mcp_servers.\"s1\"]\ncommand = \"npx\"\nargs = [\"-y\",\"pkg\"]\n"));

  const std::string name_error = "Use letters, digits, - or _ in the name";
  const std::string target_error = "Enter a command, or an http(s) URL";
  struct Case {
    NewServer server;
    std::string message;
  };
  // The second case has a bad name and a bad address and gets the name message, so the name is
  // checked first. 65 characters is one too many, a blank command counts as none, and the scheme
  // must be in small letters.
  const Case cases[] = {
      {{"", "stdio", "x", {}, ""}, name_error},
      {{"a b", "http", "", {}, "nope"}, name_error},
      {{"caf\xC3\xA9", "stdio", "x", {}, ""}, name_error},
      {{std::string(65, 'a'), "stdio", "x", {}, ""}, name_error},
      {{"ok", "stdio", " \t", {}, ""}, target_error},
      {{"ok", "http", "", {}, "HTTPS://h"}, target_error},
      {{"quillmere", "stdio", "node", {}, ""}, "Quillmere's plugin server is managed from Plugins"},
  };
  // A server that fails these checks gives one row under "all", whichever agents were asked for.
  for (const auto& c : cases)
    EXPECT_EQ(add_mcp_server(h.H, no_env(), {"claude"}, c.server), (FailureList{{"all", c.message}})) << c.server.name;
  EXPECT_TRUE(add_mcp_server(h.H, no_env(), {}, {std::string(64, 'a'), "http", "", {}, "http://"}).empty());
}

TEST(RemoveMcpServer, ScopesAndRefusals) {
  Home h;
  // The name g stands in three places, at user level and in two projects, so a removal with the
  // wrong scope would show in the bytes.
  const std::string claude =
      "{\"mcpServers\": {\"g\": {}}, \"projects\": {\"/w/a\": {\"mcpServers\": {\"g\": {}, \"k\": {}}}, "
      "\"/w/b\": {\"mcpServers\": {\"g\": {}}}}}";
  write_text(h.H / ".claude.json", claude);
  fs::create_directories(h.dir / "w");
  write_text(h.dir / "w/.mcp.json", "{\"mcpServers\": {\"g\": {}}}");
  const std::string project = (h.dir / "w").string();
  auto local = remove_mcp_server(h.H, no_env(), "/w/a", "claude", "local", "g");
  ASSERT_TRUE(local) << local.error().message;
  // The entry goes together with the comma after it, while the space that followed the comma stays
  // in front of k.
  EXPECT_EQ(read_text(h.H / ".claude.json"),
            "{\"mcpServers\": {\"g\": {}}, \"projects\": {\"/w/a\": {\"mcpServers\": { \"k\": {}}}, "
            "\"/w/b\": {\"mcpServers\": {\"g\": {}}}}}");
  EXPECT_EQ(read_text(h.H / ".claude.quillmere-backup"), claude);
  ASSERT_TRUE(remove_mcp_server(h.H, no_env(), project, "claude", "project", "g"));
  EXPECT_EQ(read_text(h.dir / "w/.mcp.json"), "{\"mcpServers\": {}}");
  EXPECT_FALSE(fs::exists(h.dir / "w/.quillmere-backup"));
  EXPECT_FALSE(fs::exists(h.dir / "w/.mcp.quillmere-backup"));

  struct Case {
    std::optional<std::string> project;
    std::string agent, scope, name, message;
  };
  // The reserved name is refused without a look in the file, which has no such entry. Local scope
  // needs a project, Amp has no folder, and home as project offers no separate Gemini file. Names
  // match by case, and the last g was already removed above.
  const Case cases[] = {
      {std::nullopt, "claude", "user", "quillmere", "Quillmere's plugin server is managed from Plugins"},
      {std::nullopt, "claude", "local", "g", "This configuration is not available"},
      {std::nullopt, "amp", "user", "g", "This configuration is not available"},
      {h.H.string(), "gemini", "project", "g", "This configuration is not available"},
      {std::nullopt, "claude", "user", "G", "Server not found in this config"},
      {project, "claude", "project", "g", "Server not found in this config"},
  };
  for (const auto& c : cases) {
    auto got = remove_mcp_server(h.H, no_env(), c.project, c.agent, c.scope, c.name);
    ASSERT_FALSE(got) << c.agent << "/" << c.scope;
    EXPECT_EQ(got.error().message, c.message);
  }
  // Cursor's folder exists but its file does not, so the location is accepted and the read fails
  // with the system's "no such file" error.
  auto missing = remove_mcp_server(h.H, no_env(), std::nullopt, "cursor", "user", "g");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("os error 2"), std::string::npos);
}

// A file that ends inside an unclosed block comment is still JSON: the comment
// runs to the end of the text.
TEST(McpServers, FileEndingInsideAnUnclosedComment) {
  Home h;
  // The tail opens a comment that never closes and has braces inside it, which must not be taken
  // for JSON.
  write_text(h.H / ".cursor/mcp.json", "{\"mcpServers\": {\"g\": {\"command\": \"x\"}}}\n/* old entries: {}");
  auto inv = read_mcp_servers(h.H, no_env(), std::nullopt);
  EXPECT_EQ(rows_of(inv), (std::vector<std::string>{"cursor/user/g"})) << inv.dump();
  NewServer http{"docs", "http", "", {}, "https://h/mcp"};
  EXPECT_TRUE(add_mcp_server(h.H, no_env(), {"cursor"}, http).empty());
  auto removed = remove_mcp_server(h.H, no_env(), std::nullopt, "cursor", "user", "g");
  ASSERT_TRUE(removed) << removed.error().message;
  // Both edits must hit the real object: g is gone and the docs entry added before it remains.
  EXPECT_EQ(rows_of(read_mcp_servers(h.H, no_env(), std::nullopt)), (std::vector<std::string>{"cursor/user/docs"}));
  EXPECT_TRUE(read_text(h.H / ".cursor/mcp.json").ends_with("/* old entries: {}"));
}

TEST(ReadNewServer, ObjectOrFiveElementArray) {
  using oj = nlohmann::ordered_json;
  // In the array form the fields go by position: name, transport, command, args, url.
  auto ok = read_new_server(oj::parse(R"(["n","http","",[],"https://h"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://h");
  EXPECT_EQ(read_new_server(oj::parse(R"(["n"])")).error().message,
            "invalid length 1, expected struct NewServer with 5 elements");
  // The wrong type sits inside args, and the message quotes the value found there.
  EXPECT_EQ(read_new_server(oj::parse(R"({"name":"n","transport":"t","command":"c","args":[1],"url":""})"))
                .error()
                .message,
            "invalid type: integer `1`, expected a string");
  // Four fields are missing, and the message names the first of them in field order.
  EXPECT_EQ(read_new_server(oj::parse(R"({"name":"n"})")).error().message, "missing field `transport`");
}

}  // namespace
}  // namespace qm::mcp_config
