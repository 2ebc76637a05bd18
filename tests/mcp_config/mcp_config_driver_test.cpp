// The whole program over a temporary home holding twelve agents' folders:
// listing, adding, removing, connecting the bridge and the start-up removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Members are initialised in declaration order, and later paths are built from earlier ones (root,
// home, xdg, plugins, script), so the order must stay. The constructor then writes the files under
// these paths.
struct Fixture {
  TempDir root;
  fs::path home = root / "home";
  fs::path xdg = home / ".xdg";
  fs::path codex = root / "codexhome";
  fs::path cwd = root / "cwd";
  fs::path bun_dir = root / "bunbin";
  fs::path project = root / "proj";
  fs::path plugins = xdg / "dev.quillmere.app" / "plugins";
  std::string script = (plugins / "mcp-bridge.cjs").string();
  std::map<std::string, fs::path> files;

  // Creates the parent folder, writes the text and records the path under its id, which is what
  // brings a file into snapshot(). With empty text no file is written, yet the path is still
  // recorded.
  void put(const std::string& id, const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    if (!text.empty()) write_text(path, text);
    files[id] = path;
  }

  Fixture() {
    // The UTF-8 byte order mark. It starts the Gemini file, which also uses CRLF line ends, so an
    // edit has to keep both.
    const std::string B = "\xEF\xBB\xBF";
    // The Claude file lies beside this folder, not in it, so put() would not create the folder.
    fs::create_directories(home / ".claude");
    // Already registered with this fixture's own script, plus an extra key and a command of node.
    // Connecting must keep those and add just what is missing.
    put("pi", home / ".pi/agent/mcp.json",
        "{\n  \"mcpServers\": {\n    \"quillmere\": {\"command\": \"node\", \"args\": [\"" + script +
            "\"], \"exposure\": \"direct\"}\n  }\n}\n");
    // Comments and trailing commas must survive edits. The second project key is the first one
    // plus an x, so matching a project by prefix would pick up the wrong entry.
    put("claude", home / ".claude.json",
        "{\n  // user servers\n  \"mcpServers\": {\n    \"gh\": {\"command\": \"npx\", \"args\": [\"gh-mcp\", \"--token\", "
        "\"ghp_secretvalue\"],},\n  },\n  \"projects\": {\n    \"" +
            project.string() + "\": {\"mcpServers\": {\"loc\": {\"url\": \"https://u:p@h/mcp\"}}},\n    \"" +
            project.string() + "x\": {\"mcpServers\": {\"loc\": {}}},\n  },\n}\n");
    put("codex", codex / "config.toml",
        "# my codex\r\nmodel = \"o3\"\r\n\r\n[mcp_servers.docs]\r\nurl = \"https://h/mcp?api_key=abc\"\r\n");
    put("gemini", home / ".gemini/settings.json",
        B + "{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    \"s\": {\"type\": \"sse\", \"url\": \"http://h/sse\"}\r\n  }\r\n}\r\n");
    // The .jsonc name has to be found, and its disabled flag has to come out as enabled false.
    put("opencode", xdg / "opencode/opencode.jsonc", "{\n  /* opencode */\n  \"mcp\": {\n    \"off\": {\"type\": \"local\", \"command\": [\"x\"], \"disabled\": true},\n  }\n}\n");
    // The right script but switched off: connecting reports this and leaves the file alone.
    put("droid", home / ".factory/mcp.json",
        "{\"mcpServers\": {\"quillmere\": {\"command\": \"node\", \"args\": [\"" + script + "\"], \"disabled\": true}}}\n");
    // Same server name with a script path from elsewhere, which stands for another install's
    // registration.
    put("cursor", home / ".cursor/mcp.json",
        "{\"mcpServers\": {\"quillmere\": {\"command\": \"node\", \"args\": [\"/elsewhere/mcp-bridge.cjs\"]}}}\n");
    // Cut off in the middle of the object, so it cannot be parsed. It must not stop the work on
    // the other agents.
    put("copilot", home / ".copilot/mcp-config.json", "{\"mcpServers\": {\n");
    fs::create_directories(home / ".amp");
    files["amp"] = xdg / "amp/settings.json";
    // Valid JSON without a server list, so an add has to create the list as well as the entry.
    put("qwen", home / ".qwen/settings.json", "{}\n");
    put("kimi", home / ".kimi-code/mcp.json", "{\"mcpServers\": {}}");
    put("kiro", home / ".kiro/settings/mcp.json", "{\n  \"mcpServers\": {\n    \"k\": {\"command\": \"kiro-mcp\"}\n  }\n}");
    put("projmcp", project / ".mcp.json", "{\"mcpServers\": {\"p\": {\"command\": \"p\"}}}");
    put("projcodex", project / ".codex/config.toml", "[mcp_servers.pc]\ncommand = \"pc\"\n");
    // node only where a relative PATH entry would find it; bun on an absolute one.
    for (const fs::path& p : {cwd / "relbin/node", bun_dir / "bun"}) test::write_executable(p, "#!/bin/sh\n", fs::perms::owner_all);
  }

  // Both runs of the program share this environment. KIRO_HOME ends in a slash and KIMI_CODE_HOME
  // is relative, yet the expected paths for both agents are the plain ones under home. The
  // relative PATH entry resolves against cwd, where relbin/node exists.
  DriverClient::Options options(std::vector<std::string> args = {}) const {
    DriverClient::Options o;
    o.env = {{"APPDATA", std::nullopt},
             {"HOME", home.string()},
             {"USERPROFILE", std::nullopt},
             {"XDG_CONFIG_HOME", xdg.string()},
             {"XDG_RUNTIME_DIR", (root / "run").string()},
             {"CODEX_HOME", codex.string()},
             {"KIRO_HOME", home.string() + "/"},
             {"KIMI_CODE_HOME", "kimi-rel"},
             {"PI_CODING_AGENT_DIR", std::nullopt},
             {"GEMINI_CLI_HOME", std::nullopt},
             {"PATH", "relbin:" + bun_dir.string()}};
    o.cwd = cwd.string();
    o.args = std::move(args);
    return o;
  }

  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& [id, path] : files) out[id] = fs::exists(path) ? read_text(path) : "<none>";
    return out;
  }
};

// `after` is `before` with one inserted line (a line feed then no other).
bool one_line_inserted(const std::string& before, const std::string& after) {
  // Equal or shorter text cannot hold an insertion. Past this check, an index valid in `before` is
  // also valid in `after`, which the prefix loop relies on.
  if (after.size() <= before.size()) return false;
  size_t p = 0;
  while (p < before.size() && before[p] == after[p]) ++p;
  // The suffix may not reach into the prefix. With "aa" and "aaa" the prefix is 2, so the suffix
  // stays 0 and the middle is "a"; without the bound the suffix would also reach 2 and the length
  // below would wrap around.
  size_t s = 0;
  while (s < before.size() - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
  // What lies between prefix and suffix is the inserted text. The sum checked below holds only if
  // no byte of `before` was lost or replaced.
  std::string middle = after.substr(p, after.size() - p - s);
  // The common prefix may have eaten the line feed that starts the inserted text.
  return before.size() == p + s && std::count(middle.begin(), middle.end(), '\n') <= 1;
}

// Reads the time with its nanosecond part, so a rewrite with identical bytes can be noticed where
// comparing contents would show nothing.
timespec mtime_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// The sections share one home and run in order: each starts from the files the one before left, so
// moving a step changes the expected bytes further down.
TEST(McpConfigDriver, ListAddRemoveConnectAndUninstall) {
  Fixture f;
  fs::create_directories(f.root / "run");
  // A runtime directory is meant to be open to its owner alone; replace drops any group or other
  // bits that the umask left.
  fs::permissions(f.root / "run", fs::perms::owner_all, fs::perm_options::replace);
  const auto original = f.snapshot();
  DriverClient driver(f.options());

  // Listing.
  auto list = driver.call("mcp_servers_list", {});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::vector<std::string> agents;
  for (const auto& a : list["ok"]["agents"]) agents.push_back(a["id"].get<std::string>());
  // The order is part of the check, and the indexes 8 (amp) and 10 (kimi) below depend on it.
  // Copilot is listed despite its broken file.
  EXPECT_EQ(agents, (std::vector<std::string>{"pi", "claude", "codex", "gemini", "opencode", "droid", "cursor",
                                              "copilot", "amp", "qwen", "kimi", "kiro"}));
  std::map<std::string, ojson> rows;
  // Agent and name are enough as a key here, because without a project no local or project rows
  // come back.
  for (const auto& s : list["ok"]["servers"]) rows[s["agent"].get<std::string>() + "/" + s["name"].get<std::string>()] = s;
  // The value after --token is replaced by four bullets while the option itself stays readable.
  EXPECT_EQ(rows["claude/gh"]["target"], "npx gh-mcp --token \u2022\u2022\u2022\u2022");
  EXPECT_EQ(rows["codex/docs"]["target"], "https://h/mcp?api_key=\u2022\u2022\u2022\u2022");
  EXPECT_EQ(rows["gemini/s"]["transport"], "sse");
  EXPECT_EQ(rows["opencode/off"]["enabled"], false);
  EXPECT_EQ(rows["opencode/off"]["configPath"], f.files["opencode"].string());
  EXPECT_EQ(rows["pi/quillmere"]["managed"], true);
  EXPECT_EQ(rows["kiro/k"]["configPath"], f.files["kiro"].string());
  // The path is reported although the file does not exist yet.
  EXPECT_EQ(list["ok"]["agents"][8]["configPath"], f.files["amp"].string());
  // The relative KIMI_CODE_HOME is passed over in favour of the folder under home.
  EXPECT_EQ(list["ok"]["agents"][10]["configPath"], f.files["kimi"].string());

  auto with_project = driver.call("mcp_servers_list", {{"project", f.project.string()}});
  std::vector<std::string> scoped;
  for (const auto& s : with_project["ok"]["servers"])
    if (s["scope"] != "user") scoped.push_back(s["agent"].get<std::string>() + "/" + s["scope"].get<std::string>() + "/" + s["name"].get<std::string>());
  // One row from the project's entry in .claude.json, one from .mcp.json and one from the
  // project's Codex file. The neighbouring project ending in x adds none.
  EXPECT_EQ(scoped, (std::vector<std::string>{"claude/local/loc", "claude/project/p", "codex/project/pc"}));
  for (const auto& s : with_project["ok"]["servers"]) {
    if (s["name"] == "loc") {
      EXPECT_EQ(s["target"], "https://\u2022\u2022\u2022\u2022@h/mcp");
    }
  }
  // With home as the project, paths such as .gemini/settings.json are also the user files, so the
  // row count must not grow.
  auto home_project = driver.call("mcp_servers_list", {{"project", f.home.string()}});
  EXPECT_EQ(home_project["ok"]["servers"].size(), list["ok"]["servers"].size());

  // Adding.
  const ojson server = {{"name", "srv"}, {"transport", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}, {"url", ""}};
  // Twelve entries, of which nine are distinct agents that can be written: claude comes twice, and
  // auggie and nope are passed over without a failure.
  const ojson nine = {"claude", "codex", "gemini", "opencode", "cursor", "amp", "qwen", "kimi", "kiro", "claude", "auggie", "nope"};
  // The third argument makes the call come from a window other than the main one. Had this call
  // written anything, the next add would report the name as taken.
  auto refused = driver.call("mcp_server_add", {{"agents", nine}, {"server", server}}, "doc-1");
  EXPECT_EQ(refused["error"], "Only the main app window can change agent configurations.");
  auto added = driver.call("mcp_server_add", {{"agents", nine}, {"server", server}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  // The result is the list of failures, so an empty array means that every write went through.
  EXPECT_EQ(added["ok"], ojson::array());
  auto after_add = f.snapshot();
  // Codex and Amp are checked apart, since one gets a whole table appended and the other a new
  // file.
  for (const char* id : {"claude", "gemini", "opencode", "cursor", "qwen", "kimi", "kiro"}) {
    EXPECT_TRUE(one_line_inserted(original.at(id), after_add.at(id))) << id << "\n" << after_add.at(id);
    // The extension is replaced, not extended: .claude.json has the stem .claude and is saved as
    // .claude.quillmere-backup.
    fs::path backup = f.files[id].parent_path() / (f.files[id].stem().string() + ".quillmere-backup");
    EXPECT_EQ(read_text(backup), original.at(id)) << id;
  }
  // The appended table uses plain line feeds even though the rest of the file has CRLF.
  EXPECT_EQ(after_add["codex"], original.at("codex") + "\n[mcp_servers.\"srv\"]\ncommand = \"npx\"\nargs = [\"-y\",\"pkg\"]\n");
  // A file made from nothing is written indented, with sorted keys and no final line feed. The
  // dotted name is one flat key.
  EXPECT_EQ(after_add["amp"], "{\n  \"amp.mcpServers\": {\n    \"srv\": {\n      \"args\": [\n        \"-y\",\n        \"pkg\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}");
  EXPECT_TRUE(after_add["gemini"].starts_with("\xEF\xBB\xBF{\r\n"));
  // Taken after the first add, to show that an add refused for a taken name does not even rewrite
  // the file.
  const auto stamp = mtime_of(f.files["claude"]);
  auto again = driver.call("mcp_server_add", {{"agents", nine}, {"server", server}});
  ASSERT_TRUE(again.contains("ok"));
  std::vector<std::string> labels;
  for (const auto& pair : again["ok"]) {
    labels.push_back(pair[0].get<std::string>());
    EXPECT_EQ(pair[1], "A server named \"srv\" already exists");
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Claude Code", "Codex", "Gemini CLI", "opencode", "Cursor CLI", "Amp",
                                              "Qwen Code", "Kimi Code", "Kiro CLI"}));
  EXPECT_EQ(f.snapshot(), after_add);
  EXPECT_EQ(mtime_of(f.files["claude"]).tv_nsec, stamp.tv_nsec);
  ojson ours = server;
  ours["name"] = "quillmere";
  // A reserved name is refused once under "all" instead of once for each agent.
  EXPECT_EQ(driver.call("mcp_server_add", {{"agents", {"claude"}}, {"server", ours}})["ok"],
            ojson::parse(R"([["all","Quillmere's plugin server is managed from Plugins"]])"));

  // Removing gives the old bytes back.
  for (const char* id : {"claude", "codex", "gemini", "opencode", "cursor", "qwen", "kimi", "kiro"}) {
    // Amp is left out on purpose of this loop's list, so its srv entry is still there for the
    // connect and start-up removal checks.
    auto removed = driver.call("mcp_server_remove", {{"agent", id}, {"scope", "user"}, {"name", "srv"}});
    ASSERT_TRUE(removed.contains("ok")) << id << removed.dump();
    std::string expected = original.at(id);
    // Compares text; a plain == between two char pointers would compare addresses.
    if (id == std::string("codex")) expected += "\n";  // the blank line before the removed table
    if (id == std::string("qwen")) expected = "{\n  \"mcpServers\": { }}\n";  // the list it lacked stays
    EXPECT_EQ(read_text(f.files[id]), expected) << id;
  }
  auto local = driver.call("mcp_server_remove",
                           {{"project", f.project.string()}, {"agent", "claude"}, {"scope", "local"}, {"name", "loc"}});
  ASSERT_TRUE(local.contains("ok")) << local.dump();
  // The neighbour's loc must still be there, as the project key has to match in full.
  EXPECT_NE(read_text(f.files["claude"]).find(f.project.string() + "x\": {\"mcpServers\": {\"loc\": {}}}"), std::string::npos);
  auto project = driver.call("mcp_server_remove",
                             {{"project", f.project.string()}, {"agent", "claude"}, {"scope", "project"}, {"name", "p"}});
  ASSERT_TRUE(project.contains("ok"));
  EXPECT_EQ(read_text(f.files["projmcp"]), "{\"mcpServers\": {}}");
  // Edits inside a project folder leave no backup there, under either form of the name.
  EXPECT_FALSE(fs::exists(f.project / ".quillmere-backup"));
  EXPECT_FALSE(fs::exists(f.project / ".mcp.quillmere-backup"));
  const auto before_refusals = f.snapshot();
  EXPECT_EQ(driver.call("mcp_server_remove", {{"agent", "pi"}, {"scope", "user"}, {"name", "quillmere"}})["error"],
            "Quillmere's plugin server is managed from Plugins");
  EXPECT_EQ(driver.call("mcp_server_remove", {{"agent", "auggie"}, {"scope", "user"}, {"name", "x"}})["error"],
            "This configuration is not available");
  EXPECT_EQ(driver.call("mcp_server_remove", {{"agent", "kiro"}, {"scope", "user"}, {"name", "x"}})["error"],
            "Server not found in this config");
  // The server k does exist, so nothing but the window check can refuse this call.
  EXPECT_EQ(driver.call("mcp_server_remove", {{"agent", "kiro"}, {"scope", "user"}, {"name", "k"}}, "doc-1")["error"],
            "Only the main app window can change agent configurations.");
  EXPECT_EQ(f.snapshot(), before_refusals);

  // Connecting: bun's path (node sits only on a relative PATH entry).
  const auto before_connect = f.snapshot();
  auto connected = driver.call_driver("connect-agents");
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  std::map<std::string, ojson> by_id;
  for (const auto& row : connected["ok"]) by_id[row["id"].get<std::string>()] = row;
  std::vector<std::string> keys;
  // Collects the keys in stored order, so the comparison covers the order of the fields too.
  for (const auto& [k, v] : connected["ok"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "configPath", "registered", "error", "lastSeen", "activity"}));
  EXPECT_EQ(by_id["claude"]["registered"], true);
  EXPECT_EQ(by_id["droid"]["error"], "The quillmere MCP server is disabled in this agent's configuration");
  EXPECT_EQ(by_id["cursor"]["error"], "Another install already registered a \"quillmere\" server here");
  EXPECT_EQ(by_id["copilot"]["registered"], false);
  // The wording comes from the failed parse, so the test asks only for some text.
  EXPECT_TRUE(by_id["copilot"]["error"].is_string());
  const std::string bun = (f.bun_dir / "bun").string();
  auto after_connect = f.snapshot();
  // An agent that could not be connected keeps its file byte for byte.
  for (const char* id : {"droid", "cursor", "copilot"}) EXPECT_EQ(after_connect[id], before_connect.at(id)) << id;
  EXPECT_NE(after_connect["claude"].find("{\"args\":[\"" + f.script + "\"],\"command\":\"" + bun + "\",\"type\":\"stdio\"}"), std::string::npos);
  // opencode takes the program and its arguments in one array, unlike Claude's separate command
  // and args.
  EXPECT_NE(after_connect["opencode"].find("{\"command\":[\"" + bun + "\",\"" + f.script + "\"],\"enabled\":true,\"type\":\"local\"}"), std::string::npos);
  // The program's own table name is written bare, while a server added by the user gets a quoted
  // one.
  EXPECT_EQ(after_connect["codex"], before_connect.at("codex") + "\n[mcp_servers.quillmere]\ncommand = \"" + bun +
                                        "\"\nargs = [\"" + f.script + "\"]\n");
  // An existing registration is patched in place: the description goes in front, and node and the
  // exposure key stay.
  EXPECT_EQ(after_connect["pi"], "{\n  \"mcpServers\": {\n    \"quillmere\": {\n    \"description\":\"Enabled Quillmere plugins and guidance for using their tools in this terminal\",\"command\": \"node\", \"args\": [\"" + f.script + "\"], \"exposure\": \"direct\"}\n  }\n}\n");
  auto listed = driver.call_driver("agent-connections");
  EXPECT_EQ(listed["ok"], connected["ok"]);
  // Connecting a second time must change no file.
  auto rerun = driver.call_driver("connect-agents");
  EXPECT_EQ(f.snapshot(), after_connect);
  // Ends the first process before the test and a second process work on the same files.
  EXPECT_EQ(driver.finish(), 0);

  // The start-up removal.
  connect_agents(f.plugins);
  // With this argument the program does the removal and exits by itself, so the test sends no
  // calls and just waits.
  DriverClient uninstall(f.options({"--remove-agent-integrations"}));
  EXPECT_EQ(uninstall.wait_exit(), 0);
  auto after_removal = f.snapshot();
  // Compared with the state before connecting, not the original: Amp keeps the user's srv and qwen
  // keeps its empty list.
  for (const char* id : {"claude", "gemini", "opencode", "qwen", "kimi", "kiro", "amp"})
    EXPECT_EQ(after_removal[id], before_connect.at(id)) << id;
  // The blank line put before the table stays behind, just as it did after srv was removed, so the
  // file now ends in two of them.
  EXPECT_EQ(after_removal["codex"], before_connect.at("codex") + "\n");
  // Another install's entry is not ours to remove.
  EXPECT_EQ(after_removal["cursor"], before_connect.at("cursor"));
  EXPECT_EQ(after_removal["copilot"], before_connect.at("copilot"));
  // A disabled entry is removed as well. The search also covers the script path, whose folder name
  // contains the same word.
  EXPECT_EQ(after_removal["droid"].find("quillmere"), std::string::npos);
  // The unreadable file is reported with its path on stderr, yet the exit code above is still 0.
  EXPECT_NE(uninstall.stderr_text().find("[quillmere uninstall] " + f.files["copilot"].string() + ": "), std::string::npos)
      << uninstall.stderr_text();
  EXPECT_EQ(ojson::parse(read_text(f.plugins / "settings.json"))["agents_connected"], false);
}

}  // namespace
}  // namespace qm::test
