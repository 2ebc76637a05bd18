// The plug-ins page through the whole program: the state's exact answer,
// connecting the agents, registering and connecting external MCP clients, the
// live clients on their rows, and taking everything out again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/base64.h"
#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The comment and the "gh" server belong to the user; an edit that wrote the file anew from parsed
// data would lose the comment.
const std::string kClaudeJson = "{\n  // user servers\n  \"mcpServers\": {\n    \"gh\": {\"command\": \"npx\"}\n  }\n}\n";
const std::string kCodexToml = "# my codex\nmodel = \"o3\"\n";
// A quillmere entry with a script outside this sandbox. It is reported as another install's, and
// the tests compare the file byte for byte after connecting and after removing.
const std::string kCursorJson = R"({"mcpServers": {"quillmere": {"command": "node", "args": ["/elsewhere/mcp-bridge.cjs"]}}})";

// Lays out a home with three agents' configuration files and three PATH folders, holding Node, Bun
// or nothing. A test picks one through with_path and then starts the program, so the files are in
// place before it runs. sandbox has to be the first member, as the paths are derived from it.
struct PageFixture : ::testing::Test {
  DriverSandbox sandbox;
  fs::path plugins = sandbox.folder / "plugins";
  std::string script = (plugins / "mcp-bridge.cjs").string();
  fs::path node_bin = sandbox.root / "nodebin";
  fs::path bun_bin = sandbox.root / "bunbin";
  fs::path empty_bin = sandbox.root / "emptybin";
  fs::path manifest = sandbox.root / "manifest.json";

  // These three files are what the agents list of the page is built from: the state is expected to
  // show claude, codex and cursor, in that order.
  void SetUp() override {
    const fs::path& home = sandbox.home;
    fs::create_directories(home / ".claude");
    fs::create_directories(home / ".codex");
    fs::create_directories(home / ".cursor");
    write_text(home / ".claude.json", kClaudeJson);
    write_text(home / ".codex/config.toml", kCodexToml);
    write_text(home / ".cursor/mcp.json", kCursorJson);
    // The scripts do nothing when run. They serve to be found on PATH, which is enough for the
    // runtime and bridgeConfig answers; the test with live clients uses the system's Node instead.
    for (const fs::path& p : {node_bin / "node", bun_bin / "bun"}) {
      fs::create_directories(p.parent_path());
      test::write_executable(p, "#!/bin/sh\n", fs::perms::owner_all);
    }
    fs::create_directories(empty_bin);
  }
  // PATH decides which runtime the program finds. CODEX_HOME and CLAUDE_CONFIG_DIR are given no
  // value, because the expected paths of the agents' files lie directly under the sandbox home.
  DriverClient::Options with_path(const std::string& path, bool with_manifest = false) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> extra = {
        {"PATH", path}, {"CODEX_HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}};
    // With the manifest the plug-in list is the test's own. The file has to be written before the
    // program starts.
    if (with_manifest) extra.push_back({"QUILLMERE_TEST_PLUGINS", manifest.string()});
    auto options = sandbox.options(std::move(extra));
    options.cwd = sandbox.root.path().string();  // where a relative path would find the client files
    return options;
  }
  // Client files live in a folder of their own, away from the agents' files in the home, which the
  // add command refuses.
  fs::path file(const std::string& name, const std::string& text) const {
    fs::path p = sandbox.root / "clients" / name;
    fs::create_directories(p.parent_path());
    write_text(p, text);
    return p;
  }
  std::string clients_text() const {
    return fs::exists(plugins / "clients.json") ? read_text(plugins / "clients.json") : std::string("<none>");
  }
  // Taken through stat for the full seconds and nanoseconds, so that a rewrite within the same
  // second still shows.
  static struct timespec mtime(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
  }
  static bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  // The gateway's catalogue revision, as a bridge reads it.
  std::string catalogue_revision() const {
    auto published = ojson::parse(read_text(plugins / "gateway.json"));
    std::string url = published["url"];
    auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    std::string answer = http_exchange(port, "GET /catalog HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                 "\r\nAuthorization: Bearer " + published["secret"].get<std::string>() +
                                                 "\r\n\r\n");
    // The body starts four bytes after the beginning of the blank line, past "\r\n\r\n".
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    return ojson::parse(body)["revision"];
  }
};

TEST_F(PageFixture, StateRuntimeAndConnectingAgents) {
  {  // No runtime: connecting writes nothing at all.
    // Each driver lives in its own block, so it has ended before the next one starts on the same
    // sandbox with another PATH.
    DriverClient d(with_path(empty_bin.string()));
    ojson state = ok(d.call("plugins_state"));
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    // The comparison is of the sequence, so a member that moved fails as much as one that is
    // missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"plugins", "agents", "clients", "discoveredClients", "runtime",
                                              "agentsConnected", "filesEnabled", "filesAccess", "appGrants",
                                              "filesAvailable", "wordAvailable", "bridgeConfig", "error"}));
    EXPECT_EQ(state["runtime"], nullptr);
    EXPECT_EQ(state["bridgeConfig"], nullptr);
    EXPECT_EQ(err(d.call("plugins_connect_agents")), "Plugins need Node.js or Bun to connect agents");
    // The program is finished before the disk is looked at, so the checks see what it left behind
    // and not a moment in between.
    EXPECT_EQ(d.finish(), 0);
    EXPECT_FALSE(fs::exists(plugins / "mcp-bridge.cjs"));
    EXPECT_FALSE(fs::exists(plugins / "settings.json"));
    EXPECT_EQ(read_text(sandbox.home / ".claude.json"), kClaudeJson);
    EXPECT_EQ(read_text(sandbox.home / ".codex/config.toml"), kCodexToml);
  }
  {  // Bun alone: its full path runs the bridge.
    DriverClient d(with_path(bun_bin.string()));
    ojson state = ok(d.call("plugins_state"));
    EXPECT_EQ(state["runtime"], (bun_bin / "bun").string());
    // Bun is written with its full path, whereas the Node case further down expects the bare
    // "node".
    EXPECT_EQ(state["bridgeConfig"]["mcpServers"]["quillmere"]["command"], (bun_bin / "bun").string());
    EXPECT_EQ(d.finish(), 0);
  }
  // "tasks" and "notes" give little more than an id and a name, so their rows show the defaults:
  // empty texts, not enabled, no availability. "board" has a token but no "auth", which sets it
  // against "tasks", which has both.
  write_text(manifest, R"({"plugins": [
      {"id": "board", "name": "Board", "description": "A board", "category": "Creativity", "logo": "/plugins/b.svg",
       "homepage": "https://b.example", "terms": "https://b.example/terms", "documentProvider": "spreadsheet"},
      {"id": "tasks", "name": "Tasks", "auth": "oauth"},
      {"id": "notes", "name": "Notes", "auth": "oauth"},
      {"id": "painter", "name": "Painter", "localApp": true}],
    "enabled": ["board"],
    "signIns": {"board": {"accessToken": "t"}, "tasks": {"accessToken": "t"}}})");
  DriverClient d(with_path(node_bin.string(), true));
  ojson state = ok(d.call("plugins_state"));
  const std::string home = sandbox.home.string();
  // signedIn needs both a token and a sign-in method: "board" has a token but auth "none" and
  // reads false, "tasks" has oauth and a token and reads true, "notes" has oauth alone and reads
  // false. "painter" is the one local app and so the one with an availability object. The Cursor
  // row carries its error before anything has been connected.
  const std::string expected =
      R"({"plugins":[)"
      R"({"id":"board","name":"Board","description":"A board","category":"Creativity","logo":"/plugins/b.svg",)"
      R"("homepage":"https://b.example","terms":"https://b.example/terms","auth":"none","enabled":true,"signedIn":false,)"
      R"("localApp":false,"availability":null,"documentProvider":"spreadsheet"},)"
      R"({"id":"tasks","name":"Tasks","description":"","category":"","logo":"","homepage":"","terms":"","auth":"oauth",)"
      R"("enabled":false,"signedIn":true,"localApp":false,"availability":null,"documentProvider":""},)"
      R"({"id":"notes","name":"Notes","description":"","category":"","logo":"","homepage":"","terms":"","auth":"oauth",)"
      R"("enabled":false,"signedIn":false,"localApp":false,"availability":null,"documentProvider":""},)"
      R"({"id":"painter","name":"Painter","description":"","category":"","logo":"","homepage":"","terms":"","auth":"none",)"
      R"("enabled":false,"signedIn":false,"localApp":true,"availability":{"installed":false,"canEdit":false,)"
      R"("connected":false,"driver":null,"message":"Not found on this computer. Install it separately; Quillmere never )"
      R"(installs applications."},"documentProvider":""}],)"
      R"("agents":[{"id":"claude","name":"Claude Code","configPath":")" + home + R"(/.claude.json","registered":false,)"
      R"("error":null,"lastSeen":null,"activity":null},)"
      R"({"id":"codex","name":"Codex","configPath":")" + home + R"(/.codex/config.toml","registered":false,)"
      R"("error":null,"lastSeen":null,"activity":null},)"
      R"({"id":"cursor","name":"Cursor CLI","configPath":")" + home + R"(/.cursor/mcp.json","registered":false,)"
      R"("error":"Another install already registered a \"quillmere\" server here","lastSeen":null,"activity":null}],)"
      R"("clients":[],"discoveredClients":[],"runtime":"node","agentsConnected":false,"filesEnabled":false,)"
      R"("filesAccess":"ask","appGrants":[],"filesAvailable":true,"wordAvailable":false,)"
      R"("bridgeConfig":{"mcpServers":{"quillmere":{"args":[")" + script + R"("],"command":"node"}}},"error":null})";
  // Comparing the dumped text also pins the order of the members and the difference between null,
  // false and an empty text.
  EXPECT_EQ(state.dump(), expected);

  // Two of the three agents can be connected. The foreign Cursor entry is passed over: its row
  // stays unregistered, but the call succeeds, agentsConnected turns true and the page's own error
  // stays null.
  state = ok(d.call("plugins_connect_agents"));
  EXPECT_EQ(state["agentsConnected"], true);
  EXPECT_EQ(state["error"], nullptr);
  ASSERT_EQ(state["agents"].size(), 3u);
  EXPECT_EQ(state["agents"][0]["registered"], true);
  EXPECT_EQ(state["agents"][1]["registered"], true);
  EXPECT_EQ(state["agents"][2]["registered"], false);
  EXPECT_EQ(read_text(sandbox.home / ".cursor/mcp.json"), kCursorJson);
  EXPECT_NE(read_text(sandbox.home / ".claude.json").find("\"gh\""), std::string::npos);
  EXPECT_NE(read_text(sandbox.home / ".codex/config.toml").find("# my codex"), std::string::npos);

  // Connecting again has nothing to change, so neither the two agents' files nor the bridge script
  // may be written a second time.
  const fs::path watched[] = {sandbox.home / ".claude.json", sandbox.home / ".codex/config.toml", plugins / "mcp-bridge.cjs"};
  std::vector<struct timespec> before;
  for (const auto& p : watched) before.push_back(mtime(p));
  ok(d.call("plugins_connect_agents"));
  for (size_t i = 0; i < std::size(watched); ++i) EXPECT_TRUE(same_time(mtime(watched[i]), before[i])) << watched[i];
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(PageFixture, AddingClientsThroughTheCommand) {
  DriverClient d(with_path(node_bin.string()));
  fs::path json = file("c.json", "{}");
  // The blanks around the name are cut off, while the one between the words stays, as the stored
  // row shows.
  ojson state = ok(d.call("plugins_add_client", {{"name", "  My tool  "}, {"configPath", json.string()}, {"format", "json"}}));
  ASSERT_EQ(state["clients"].size(), 1u);
  std::string id = state["clients"][0]["id"];
  // Adding registers the client but does not connect it, hence registered is false with no error.
  EXPECT_EQ(state["clients"][0].dump(), R"({"id":")" + id + R"(","name":"My tool","configPath":")" + json.string() +
                                            R"(","format":"json","registered":false,"error":null,"activity":null})");
  // The exact text of clients.json, kept to show that no refusal below touches it.
  const std::string stored = "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"My tool\",\n    \"configPath\": \"" +
                             json.string() + "\",\n    \"format\": \"json\"\n  }\n]";
  EXPECT_EQ(clients_text(), stored);

  // A valid file that is not registered yet. The refusals use it with one thing wrong at a time,
  // and the last add of the test then accepts it.
  fs::path toml = file("c.toml", "");
  fs::path upper = file("UP.JSON", "{}");
  fs::path taken = file("taken.json", R"({"mcpServers": {"quillmere": {"command": "x"}}})");
  fs::create_directories(sandbox.root / "clients/dir.json");
  std::string e81, e80;
  for (int i = 0; i < 81; ++i) e81 += "\xC3\xA9";
  // Cutting two bytes takes off one whole "\xC3\xA9": 81 characters in 162 bytes become 80 in 160,
  // the longest name allowed.
  e80 = e81.substr(2);
  const std::string name_sentence = "Use a client name between 1 and 80 characters";
  const std::string path_sentence = "Select an existing MCP configuration file with an absolute path";
  const std::string ext_sentence = "Select a JSON/JSONC or TOML configuration matching the selected format";
  struct Case {
    std::string name, path, format, error;
  };
  // "clients/c.toml" does exist when seen from the program's working folder, so it is refused for
  // being relative and not for being missing. A missing file gives the system's message here,
  // because the command resolves the path first. The agents' own files are turned away with the
  // agent's name, and the last case shows that another name and format do not make a registered
  // file new.
  const Case cases[] = {
      {e81, toml.string(), "toml", name_sentence},
      {"a\tb", toml.string(), "toml", name_sentence},
      {"tool", "clients/c.toml", "toml", path_sentence},
      {"tool", (sandbox.root / "clients/dir.json").string(), "json", path_sentence},
      {"tool", (sandbox.root / "clients/missing.json").string(), "json", "No such file or directory (os error 2)"},
      {"tool", upper.string(), "json", ext_sentence},
      {"tool", toml.string(), "json", ext_sentence},
      {"tool", taken.string(), "json", "Another install already registered a \"quillmere\" server here"},
      {"tool", (sandbox.home / ".codex/config.toml").string(), "toml",
       "This configuration is already managed for Codex. Use Check agent connections instead."},
      {"tool", (sandbox.home / ".claude.json").string(), "json",
       "This configuration is already managed for Claude Code. Use Check agent connections instead."},
      {"tool", toml.string() + std::string(1, '\0') + "x", "toml", path_sentence},
      {"again", json.string(), "typed-json", "This configuration is already registered"},
  };
  // The stored text is compared after each refusal, so a case that wrote something is named by its
  // path.
  for (const auto& c : cases) {
    EXPECT_EQ(err(d.call("plugins_add_client", {{"name", c.name}, {"configPath", c.path}, {"format", c.format}})), c.error)
        << c.path;
    EXPECT_EQ(clients_text(), stored);
  }
  // A format in capitals does not get as far as the registry: it fails while the arguments are
  // decoded, and the message has to name the argument.
  std::string format_error =
      err(d.call("plugins_add_client", {{"name", "tool"}, {"configPath", toml.string()}, {"format", "JSON"}}));
  EXPECT_TRUE(format_error.starts_with("invalid args")) << format_error;
  EXPECT_NE(format_error.find("format"), std::string::npos) << format_error;
  // The text "true" is not taken for the boolean.
  std::string enabled_error = err(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", "true"}}));
  EXPECT_NE(enabled_error.find("enabled"), std::string::npos) << enabled_error;

  // The format may also come as an object with one null member, the same form that clients.json
  // accepts.
  state = ok(d.call("plugins_add_client", {{"name", e80}, {"configPath", toml.string()}, {"format", {{"toml", nullptr}}}}));
  EXPECT_EQ(state["clients"].size(), 2u);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(PageFixture, ConnectingClientsInEachKindOfFile) {
  struct Case {
    std::string file, format, original;
  };
  // Every original has a comment and a foreign server, the two things an edit could lose. The
  // open-code one also ends with a trailing comma, which strict JSON forbids.
  const Case cases[] = {
      {"a.json", "json", "{\n  // keep me\n  \"mcpServers\": {\"other\": {\"command\": \"o\"}}\n}\n"},
      {"b.toml", "toml", "# keep me\n[mcp_servers.other]\ncommand = \"o\"\n"},
      {"c.jsonc", "open-code", "{\n  /* keep me */\n  \"mcp\": {\"other\": {\"type\": \"local\", \"command\": [\"o\"]}},\n}\n"},
  };
  // One program serves the three rounds. Each round removes its client again, so back() is the row
  // just added.
  DriverClient d(with_path(node_bin.string()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path path = file(c.file, c.original);
    ojson state = ok(d.call("plugins_add_client", {{"name", c.file}, {"configPath", path.string()}, {"format", c.format}}));
    std::string id = state["clients"].back()["id"];
    state = ok(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}}));
    EXPECT_EQ(state["clients"].back()["registered"], true);
    std::string text = read_text(path);
    // One entry inserted; everything that was there stays.
    EXPECT_NE(text.find(id), std::string::npos) << text;
    EXPECT_NE(text.find("keep me"), std::string::npos);
    // An open-code entry keeps program and arguments in a single array, so the whole array is
    // searched for. For the other formats the script path with its closing quote is enough, the id
    // having been checked above.
    EXPECT_NE(text.find(c.format == "open-code" ? "\"command\":[\"node\",\"" + script + "\",\"--client\",\"" + id
                                                : script + "\""),
              std::string::npos)
        << text;
    fs::path backup = path.parent_path() / (path.stem().string() + ".quillmere-backup");
    // The backup is named after the file without its extension and holds the text from before the
    // first connect.
    EXPECT_EQ(read_text(backup), c.original);

    // Read before the repeated connect, which must move the revision although the client's file
    // keeps its time.
    std::string revision = catalogue_revision();
    auto written = mtime(path);
    ok(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}}));
    EXPECT_TRUE(same_time(mtime(path), written));
    EXPECT_NE(catalogue_revision(), revision);

    state = ok(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", false}}));
    EXPECT_EQ(state["clients"].back()["registered"], false);
    EXPECT_EQ(read_text(path).find("quillmere"), std::string::npos);
    // The entry is already gone, so a second disconnect is an error and not a quiet success.
    EXPECT_EQ(err(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", false}})),
              "This client does not contain its Quillmere connection; nothing was removed");
    // Connected again so that the removal has an entry to take out of the file as well as a row to
    // drop.
    ok(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}}));
    state = ok(d.call("plugins_remove_client", {{"id", id}}));
    for (const auto& row : state["clients"]) EXPECT_NE(row["id"], id);
    EXPECT_EQ(read_text(path).find("quillmere"), std::string::npos);
  }
  // An unknown id gets the same answer whichever way the switch goes.
  for (bool enabled : {true, false})
    EXPECT_EQ(err(d.call("plugins_set_client_connected", {{"id", "nope"}, {"enabled", enabled}})), "Unknown MCP client");
  EXPECT_EQ(err(d.call("plugins_remove_client", {{"id", "nope"}})), "Unknown MCP client");

  // Another connection's entry: shown as an error, never overwritten.
  fs::path other = file("other.json", "{}");
  // Registered while the file holds no entry; the foreign one is written over it afterwards.
  ojson state = ok(d.call("plugins_add_client", {{"name", "other"}, {"configPath", other.string()}, {"format", "json"}}));
  std::string id = state["clients"].back()["id"];
  // This install's own command and script, with another client's id. The id is what makes it
  // foreign.
  const std::string foreign = R"({"mcpServers": {"quillmere": {"command": "node", "args": [")" + script +
                              R"(", "--client", "11111111-2222-4333-8444-555555555555"]}}})";
  write_text(other, foreign);
  state = ok(d.call("plugins_state"));
  EXPECT_EQ(state["clients"].back()["error"], "The quillmere entry belongs to another connection; it was left unchanged");
  // Connecting reports the sentence the row already shows, and the file is compared afterwards to
  // prove that it was not written.
  EXPECT_EQ(err(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}})),
            "The quillmere entry belongs to another connection; it was left unchanged");
  EXPECT_EQ(read_text(other), foreign);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(PageFixture, ConnectingAClientWithoutARuntime) {
  DriverClient d(with_path(empty_bin.string()));
  fs::path path = file("c.json", "{}");
  // Registering a client needs no runtime; the lack of one matters only when connecting.
  ojson state = ok(d.call("plugins_add_client", {{"name", "tool"}, {"configPath", path.string()}, {"format", "json"}}));
  std::string id = state["clients"][0]["id"];
  // Disconnecting needs neither the bridge nor a runtime.
  EXPECT_EQ(err(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", false}})),
            "This client does not contain its Quillmere connection; nothing was removed");
  EXPECT_FALSE(fs::exists(plugins / "mcp-bridge.cjs"));
  EXPECT_EQ(err(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}})),
            "Install Node.js or Bun to connect MCP clients");
  // The bridge script is written before the runtime is looked for, so it exists even though the
  // connect was refused. The client's file is still as it was.
  EXPECT_TRUE(fs::exists(plugins / "mcp-bridge.cjs"));
  EXPECT_EQ(read_text(path), "{}");
  // Deleted so that the check after the removal can tell whether removing a client writes the
  // script again.
  fs::remove(plugins / "mcp-bridge.cjs");
  state = ok(d.call("plugins_remove_client", {{"id", id}}));
  EXPECT_EQ(state["clients"], ojson::array());
  EXPECT_FALSE(fs::exists(plugins / "mcp-bridge.cjs"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(PageFixture, ABrokenClientsFileIsShownAndRefused) {
  fs::path path = file("c.json", "{}");
  // One text is sound JSON with a member too many, the other starts with a byte-order mark. A new
  // program is started for each, so it meets the broken file from its start.
  for (const std::string& broken :
       {std::string(R"([{"id": "i", "name": "n", "configPath": "/p", "format": "json", "extra": 1}])"),
        std::string("\xEF\xBB\xBF[]")}) {
    fs::create_directories(plugins);
    write_text(plugins / "clients.json", broken);
    DriverClient d(with_path(node_bin.string()));
    ojson state = ok(d.call("plugins_state"));
    // The page still answers: the list is empty and the reason stands in the page's own error
    // member.
    EXPECT_EQ(state["clients"], ojson::array());
    std::string error = state["error"];
    EXPECT_TRUE(error.starts_with("unknown field `extra`") || error == "a byte-order mark is not allowed") << error;
    // The add has to fail with exactly the error the page showed, and the file must keep its
    // broken text instead of being replaced by a new list.
    EXPECT_EQ(err(d.call("plugins_add_client", {{"name", "tool"}, {"configPath", path.string()}, {"format", "json"}})),
              error);
    EXPECT_EQ(read_text(plugins / "clients.json"), broken);
    EXPECT_EQ(d.finish(), 0);
  }
}

TEST_F(PageFixture, LiveClientsOnTheirRowsAndRemovingEverything) {
  // The bridges below are started with "node" and have to run, which the fixture's do-nothing
  // script could not do, so the system's folders are used.
  const std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  fs::path bin = sandbox.root / "agentbin";
  fs::create_directories(bin);
  // A copy of the shell under the name "claude". Both agent-less terminals run a plain sh, so the
  // file name is what lets the program tie this terminal to the Claude row.
  fs::copy_file("/bin/sh", bin / "claude");
  DriverClient d(with_path(system_path));
  ok(d.call("plugins_connect_agents"));
  fs::path path = file("c.json", "{}");
  ojson state = ok(d.call("plugins_add_client", {{"name", "tool"}, {"configPath", path.string()}, {"format", "json"}}));
  std::string id = state["clients"][0]["id"];
  ok(d.call("plugins_set_client_connected", {{"id", id}, {"enabled", true}}));

  const std::string bridge = std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_bridge.mjs";
  const std::string gateway = (plugins / "gateway.json").string();
  struct Terminal {
    std::string session, shell, client, registration;
  };
  // One live client for each place on the page: one that names its registration, one known by its
  // agent, and one with neither.
  const Terminal terminals[] = {
      {"term-reg", "/bin/sh", "registered-client", id},
      {"term-claude", (bin / "claude").string(), "claude-client", ""},
      {"term-plain", "/bin/sh", "plain-client", ""},
  };
  for (const auto& t : terminals) {
    // The quotes keep an empty registration as an argument of its own. The commands after node
    // keep the shell running as its parent, and the sleep holds the terminal open should the
    // bridge end early.
    std::string command = "node '" + bridge + "' '" + gateway + "' '" + t.client + "' '" + t.registration +
                          "'; echo BRIDGE-ENDED; sleep 30";
    ok(d.call("pty_ensure",
              {{"sessionId", t.session}, {"shell", t.shell}, {"args", {"-c", command}}, {"env", ojson::array()}}));
  }
  // The bridges connect in their own time, so the state is read once the gateway counts three of
  // them; after 20 seconds the list it did have is printed.
  ASSERT_TRUE(wait_until([&] { return ok(d.call_driver("gateway-clients")).size() == 3; }, 20s))
      << ok(d.call_driver("gateway-clients")).dump();

  state = ok(d.call("plugins_state"));
  ASSERT_EQ(state["clients"].size(), 1u);
  ASSERT_TRUE(state["clients"][0]["activity"].is_object()) << state["clients"].dump();
  EXPECT_EQ(state["clients"][0]["activity"]["name"], "registered-client");
  EXPECT_EQ(state["clients"][0]["activity"]["registration"], id);
  ASSERT_TRUE(state["agents"][0]["activity"].is_object()) << state["agents"].dump();
  EXPECT_EQ(state["agents"][0]["id"], "claude");
  EXPECT_EQ(state["agents"][0]["activity"]["name"], "claude-client");
  // The row repeats the activity's time in its own lastSeen, which was null while no client had
  // been seen.
  EXPECT_EQ(state["agents"][0]["lastSeen"], state["agents"][0]["activity"]["lastSeen"]);
  EXPECT_EQ(state["agents"][1]["activity"], nullptr);
  // A client shown on a registered row is not listed a second time, which leaves the plain one.
  ASSERT_EQ(state["discoveredClients"].size(), 1u) << state["discoveredClients"].dump();
  EXPECT_EQ(state["discoveredClients"][0]["name"], "plain-client");
  EXPECT_EQ(state["discoveredClients"][0]["agent"], nullptr);
  // The terminals are ended before the entries are taken out; the checks from here on are about
  // files and rows.
  for (const auto& t : terminals) ok(d.call("pty_kill", {{"sessionId", t.session}}));

  // Taking the integrations out takes this install's entries out of agents and clients.
  ok(d.call("agent_configs_remove"));
  state = ok(d.call("plugins_state"));
  EXPECT_EQ(state["agentsConnected"], false);
  for (const auto& row : state["agents"]) EXPECT_EQ(row["registered"], false) << row.dump();
  // The client is disconnected but not forgotten: its row is still there, unlike after
  // plugins_remove_client.
  EXPECT_EQ(state["clients"][0]["registered"], false);
  EXPECT_EQ(read_text(path).find("quillmere"), std::string::npos);
  EXPECT_EQ(read_text(sandbox.home / ".claude.json").find("quillmere"), std::string::npos);
  // The Cursor entry belongs to another install, so it outlives the clean-up unchanged.
  EXPECT_EQ(read_text(sandbox.home / ".cursor/mcp.json"), kCursorJson);
  EXPECT_EQ(d.finish(), 0);
}

// Where a client's configuration or the registry's own file should be, the
// test's own FIFO makes no command wait: the add is refused before the clients
// lock is taken, every later read answers the file's sentence, and nothing is
// written over the FIFO or through a link at "clients.json".
TEST_F(PageFixture, SpecialFilesAnswerAtOnceAndStayWhatTheyWere) {
  DriverClient d(with_path(node_bin.string()));
  // Uses lstat, so a link is reported as a link and not as what it points to. A missing path gives
  // 0, which matches no file type.
  auto kind = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
  };
  // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody does
  // here. The limit of 5 seconds on each call turns such a wait into a failure.
  fs::path fifo = sandbox.root / "clients" / "tool.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Repeated, because a call that left something held would show up in the next one.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(err(d.call("plugins_add_client", {{"name", "tool"}, {"configPath", fifo.string()}, {"format", "json"}},
                         "main", 5s)),
              fifo.string() + " is not a regular file");
  EXPECT_TRUE(ok(d.call("plugins_state", ojson::object(), "main", 5s))["clients"].empty());
  EXPECT_EQ(clients_text(), "<none>");

  fs::path clients = plugins / "clients.json";
  fs::create_directories(plugins);
  // The registry's own file is now the FIFO, while good.json is an ordinary file, so the refusals
  // that follow come from the registry's side.
  ASSERT_EQ(::mkfifo(clients.c_str(), 0600), 0);
  fs::path good = file("good.json", "{}");
  ojson state = ok(d.call("plugins_state", ojson::object(), "main", 5s));
  EXPECT_TRUE(state["clients"].empty());
  // The page still answers, with the sentence in its error member and no clients.
  EXPECT_EQ(state["error"], clients.string() + " is not a regular file") << state.dump();
  EXPECT_EQ(err(d.call("plugins_add_client", {{"name", "good"}, {"configPath", good.string()}, {"format", "json"}},
                       "main", 5s)),
            clients.string() + " is not a regular file");
  // The cast matches the unsigned value that kind returns, avoiding a comparison of mixed signs.
  EXPECT_EQ(kind(clients), static_cast<unsigned>(S_IFIFO));

  // A link at the registry's own file is not followed, neither read nor written.
  fs::remove(clients);
  fs::path elsewhere = sandbox.root / "elsewhere.json";
  // The target is a readable empty registry. If the link were followed, the add would succeed and
  // this text would change.
  write_text(elsewhere, "[]");
  fs::create_symlink(elsewhere, clients);
  EXPECT_NE(err(d.call("plugins_add_client", {{"name", "good"}, {"configPath", good.string()}, {"format", "json"}},
                       "main", 5s))
                .find("is a symbolic link"),
            std::string::npos);
  EXPECT_EQ(read_text(elsewhere), "[]");
  // The link itself has to survive too; a write that replaced it would leave a regular file here.
  EXPECT_EQ(kind(clients), static_cast<unsigned>(S_IFLNK));

  // The plug-in settings as a FIFO: the change is refused at once and the FIFO stays.
  fs::path settings = plugins / "settings.json";
  // mkfifo fails on an existing name, so this also shows that nothing earlier in the test wrote
  // the settings.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  EXPECT_EQ(err(d.call("plugins_set_files_access", {{"access", "off"}}, "main", 5s)),
            settings.string() + " is not a regular file");
  EXPECT_EQ(kind(settings), static_cast<unsigned>(S_IFIFO));
  // With the settings still a FIFO and clients.json still a link, the page has to answer within
  // its limit.
  ok(d.call("plugins_state", ojson::object(), "main", 5s));
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::test
