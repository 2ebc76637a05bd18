// The client registry over real files: adding with its refusals, the strict
// clients.json reader, connecting, disconnecting and removing in each kind of
// client file, and which live client each page row shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "plugins/gateway/plugin_gateway.h"
#include "plugins/registry/client_registry.h"
#include "plugins/registry/plugins_page_state.h"
#include "support/test_support.h"

namespace qm::plugin_registry {
namespace {
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Gives a test its own temporary root with the registry's data folder, a home and a bin folder
// that becomes the whole PATH. Members are initialised in declaration order and built from one
// another, so root has to stay first and data has to precede script. They are destroyed in
// reverse, so home_env and path_env go before the folder they point into.
struct RegistryFixture : ::testing::Test {
  test::TempDir root;
  // SetUp does not create this folder. A successful add creates it, and a test that plants its own
  // clients.json has to create it first.
  fs::path data = root / "plugins";
  fs::path home = root / "home";
  fs::path bin = root / "bin";
  std::string script = (data / "mcp-bridge.cjs").string();
  // Optional, so that PATH changes in SetUp once the node file exists and not while the members
  // are being initialised.
  std::optional<test::ScopedEnv> path_env;
  test::ScopedHome home_env{home};

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    // The runtime is looked up through PATH. With this file there, connected entries name "node"
    // as their command; UnknownIdsAndNoRuntime points PATH at a missing folder to get the refusal
    // instead.
    test::write_executable(bin / "node", "#!/bin/sh\n", fs::perms::owner_all);
    path_env.emplace("PATH", bin.string());
  }
  fs::path file(const std::string& name, const std::string& text) {
    fs::path p = root / name;
    fs::create_directories(p.parent_path());
    write_text(p, text);
    return p;
  }
  std::string clients_text() const {
    return fs::exists(data / "clients.json") ? read_text(data / "clients.json") : std::string("<none>");
  }
  // EXPECT and not ASSERT, because a fatal assertion returns nothing and cannot stand in a
  // function that returns a value. A failed read is reported and gives an empty list.
  std::vector<ClientStatus> listed() {
    auto l = list_mcp_clients(data, script);
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    return l ? *l : std::vector<ClientStatus>{};
  }
  // The empty check keeps l[0] in range when the size expectation has already failed without
  // stopping the test.
  std::string only_id() {
    auto l = listed();
    EXPECT_EQ(l.size(), 1u);
    return l.empty() ? "" : l[0].client.id;
  }
};

// Here n counts copies, not bytes: with the two-byte "\xC3\xA9", 81 copies are 81 characters in
// 162 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(RegistryFixture, AddRefusalsLeaveTheRegistryAlone) {
  fs::path json = file("a/client.json", "{}");
  fs::path toml = file("a/client.toml", "");
  fs::path upper = file("a/UP.JSON", "{}");
  // A quillmere entry whose command is not this install's, which makes the file unavailable for
  // registration.
  fs::path taken = file("a/taken.json", R"({"mcpServers": {"quillmere": {"command": "x"}}})");
  fs::path broken = file("a/broken.json", R"({"mcpServers": [1]})");
  fs::create_directories(root / "dir.json");
  struct Case {
    std::string name;
    std::string path;
    ClientFormat format;
    std::string error;
  };
  // The NUL is added as a counted string, since a literal would end at it. The whole string ends
  // in ".toml" and is offered as Toml, so a check of the extension alone would accept it, while a
  // C file call would stop at the NUL and see the existing client.json.
  const std::string nul_path = json.string() + std::string(1, '\0') + ".toml";
  // Names come first: 81 characters is one over the limit, a name of nothing but spaces (U+00A0
  // and U+3000 among them) counts as empty, and a tab, U+0080 or U+007F inside a name is refused.
  // Then paths: relative, a folder, missing, with a NUL. UP.JSON shows that the extension is
  // compared case-sensitively. The last two are refused for what the file holds.
  const Case cases[] = {
      {repeat("\xC3\xA9", 81), json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {"", json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {" \xC2\xA0\xE3\x80\x80 ", json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {"my\ttool", json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {"my\xC2\x80tool", json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {"my\x7Ftool", json.string(), ClientFormat::Json, std::string(kNameSentence)},
      {"tool", "a/client.json", ClientFormat::Json, std::string(kPathSentence)},
      {"tool", (root / "dir.json").string(), ClientFormat::Json, std::string(kPathSentence)},
      {"tool", (root / "missing.json").string(), ClientFormat::Json, std::string(kPathSentence)},
      {"tool", nul_path, ClientFormat::Toml, std::string(kPathSentence)},
      {"tool", upper.string(), ClientFormat::Json, std::string(kExtensionSentence)},
      {"tool", toml.string(), ClientFormat::Json, std::string(kExtensionSentence)},
      {"tool", json.string(), ClientFormat::Toml, std::string(kExtensionSentence)},
      {"tool", taken.string(), ClientFormat::Json, "Another install already registered a \"quillmere\" server here"},
      {"tool", broken.string(), ClientFormat::Json, "mcpServers must be an object"},
  };
  // No case may succeed, so clients.json must still be missing after each one. Checking inside the
  // loop ties a stray write to the case that made it.
  for (const auto& c : cases) {
    auto added = add_mcp_client(data, c.name, c.path, c.format);
    ASSERT_FALSE(added) << c.name << " " << c.path;
    EXPECT_EQ(added.error().message, c.error) << c.name << " " << c.path;
    EXPECT_EQ(clients_text(), "<none>");
  }
  // The NUL never reaches a file call: the command's canonicalisation refuses it too.
  EXPECT_EQ(canonical_config_path(nul_path).error().message, kPathSentence);
  // The same missing path gets two answers: canonical_config_path passes on the system's error,
  // while add_mcp_client above answers with the path sentence.
  EXPECT_EQ(canonical_config_path((root / "missing.json").string()).error().message,
            "No such file or directory (os error 2)");
}

TEST_F(RegistryFixture, AddTrimsStoresCanonicallyAndRefusesTheSameFileTwice) {
  // An empty file and, below, one of white space alone are both accepted for registration,
  // although neither is a JSON document.
  fs::path json = file("a/client.json", "");
  fs::path jsonc = file("a/other.jsonc", "  \n");
  // Gives client.json a second spelling, link/client.json. The add uses that one, yet the stored
  // path expected below is the one under "a".
  fs::create_directory_symlink(root / "a", root / "link");
  ASSERT_TRUE(add_mcp_client(data, "\xE3\x80\x80  My tool \xC2\xA0", (root / "link/client.json").string(), ClientFormat::Json));
  // The longest name allowed: 80 characters, 160 bytes. Together with the 81-character refusal it
  // shows that the limit counts characters.
  ASSERT_TRUE(add_mcp_client(data, repeat("\xC3\xA9", 80), jsonc.string(), ClientFormat::TypedJson));
  auto l = listed();
  ASSERT_EQ(l.size(), 2u);
  // 36 characters is the length of a hyphenated UUID, 32 digits and 4 hyphens.
  EXPECT_EQ(l[0].client.id.size(), 36u);
  // Pins the file byte for byte: two-space indentation, the order id, name, configPath, format,
  // accented letters as plain UTF-8 and no newline at the end. The ids are taken from the listing
  // because they are new on every run.
  EXPECT_EQ(clients_text(), "[\n  {\n    \"id\": \"" + l[0].client.id + "\",\n    \"name\": \"My tool\",\n    \"configPath\": \"" +
                                json.string() + "\",\n    \"format\": \"json\"\n  },\n  {\n    \"id\": \"" + l[1].client.id +
                                "\",\n    \"name\": \"" + repeat("\xC3\xA9", 80) + "\",\n    \"configPath\": \"" +
                                jsonc.string() + "\",\n    \"format\": \"typed-json\"\n  }\n]");
  std::string before = clients_text();
  // The new name and the different format make no difference: a duplicate is decided by the
  // resolved path, and both spellings resolve to the stored one.
  for (const auto& p : {json.string(), (root / "link/./client.json").string()}) {
    auto again = add_mcp_client(data, "again", p, ClientFormat::Copilot);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kAlreadyRegistered);
  }
  EXPECT_EQ(clients_text(), before);
  // Adding never touches the client's file.
  EXPECT_EQ(read_text(json), "");
}

TEST(ClientsFile, StrictReading) {
  // A record without its braces and format, so that a case can finish it with a good, missing,
  // repeated or unknown member.
  const std::string rec = R"("id": "i", "name": "n", "configPath": "/p")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // A format is accepted as a text or as an object whose one member is null; {"json": 1} fails on
  // the value, not on the name. Names are case-sensitive, so "JSON" is an unknown variant.
  const Case cases[] = {
      {"[]", ""},
      {"[{" + rec + R"(, "format": "toml"}])", ""},
      {"[{" + rec + R"(, "format": {"open-code": null}}])", ""},
      {"[{" + rec + R"(, "format": "json", "extra": 1}])", "unknown field `extra`, expected one of `id`, `name`, `configPath`, `format`"},
      {"[{" + rec + "}]", "missing field `format`"},
      {"[{" + rec + R"(, "format": "json", "id": "j"}])", "duplicate field `id`"},
      {"[{" + rec + R"(, "format": "JSON"}])", "unknown variant `JSON`, expected one of `json`, `typed-json`, `open-code`, `copilot`, `toml`"},
      {"[{" + rec + R"(, "format": {"json": 1}}])", "invalid type: map, expected a format text or an object with one member and a null value"},
      {"\xEF\xBB\xBF[]", "a byte-order mark is not allowed"},
      {R"({"id": 1})", "invalid type: map, expected a sequence"},
      {R"([{"id": 1, "name": "n", "configPath": "/p", "format": "json"}])", "invalid type: integer `1`, expected a string"},
      {"", "?"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_clients_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << (parsed ? "" : parsed.error().message);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // "?" marks a text that has to be refused without its wording being fixed; the empty text is
      // the one such case.
      if (c.error != "?") {
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
      }
    }
  }
  auto one = parse_clients_text("[{" + rec + R"(, "format": {"open-code": null}}])");
  ASSERT_TRUE(one);
  // The object form has to give the same value as the text "open-code", not merely be readable.
  EXPECT_EQ((*one)[0].format, ClientFormat::OpenCode);
  // No clients is written as an empty list, which is also what the file holds after the last
  // client is removed.
  EXPECT_EQ(serialize_clients({}).value(), "[]");
}

// The file is read before the id is looked up: "x" is not registered, yet both calls that take it
// answer with the file's error and not with kUnknownClient. The unreadable text is also left in
// place, not replaced by a fresh list.
TEST_F(RegistryFixture, ABrokenClientsFileFailsEveryOperation) {
  fs::path json = file("a/client.json", "{}");
  fs::create_directories(data);
  const std::string broken = "\xEF\xBB\xBF[]";
  write_text(data / "clients.json", broken);
  EXPECT_EQ(list_mcp_clients(data, script).error().message, "a byte-order mark is not allowed");
  EXPECT_EQ(add_mcp_client(data, "tool", json.string(), ClientFormat::Json).error().message,
            "a byte-order mark is not allowed");
  EXPECT_EQ(set_client_connected(data, "x", script, true).error().message, "a byte-order mark is not allowed");
  EXPECT_EQ(remove_mcp_client(data, "x", script).error().message, "a byte-order mark is not allowed");
  EXPECT_EQ(clients_text(), broken);
}

// The expected text is a function because the client's id is known only after the client has been
// added.
struct FormatCase {
  ClientFormat format;
  std::string name;
  std::string original;
  // The whole file once this install's entry is in: the rest stays byte for byte.
  std::function<std::string(const std::string& script, const std::string& id)> connected;
};

TEST_F(RegistryFixture, ConnectDisconnectAndRemoveInEachKindOfFile) {
  // The cases fix where the entry goes and how it looks. In JSON and OpenCode files it becomes the
  // first member of the server object, ahead of "other", with its own members in alphabetical
  // order; comments and trailing commas survive. In TOML it is a new table after a blank line at
  // the end.
  const FormatCase cases[] = {
      {ClientFormat::Json, "a.json", "{\n  // mine\n  \"mcpServers\": {\"other\": {\"command\": \"o\"}},\n  \"theme\": 1\n}\n",
       [](const std::string& s, const std::string& id) {
         return "{\n  // mine\n  \"mcpServers\": {\n    \"quillmere\": {\"args\":[\"" + s + "\",\"--client\",\"" + id +
                "\"],\"command\":\"node\"},\"other\": {\"command\": \"o\"}},\n  \"theme\": 1\n}\n";
       }},
      {ClientFormat::Toml, "b.toml", "# mine\nmodel = \"x\"\n\n[mcp_servers.other]\ncommand = \"o\"\n",
       [](const std::string& s, const std::string& id) {
         return "# mine\nmodel = \"x\"\n\n[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.quillmere]\ncommand = "
                "\"node\"\nargs = [\"" + s + "\",\"--client\",\"" + id + "\"]\n";
       }},
      {ClientFormat::OpenCode, "o.jsonc", "{\n  \"mcp\": {\n    \"other\": {\"type\": \"local\", \"command\": [\"o\"]},\n  },\n}\n",
       [](const std::string& s, const std::string& id) {
         return "{\n  \"mcp\": {\n    \"quillmere\": {\"command\":[\"node\",\"" + s + "\",\"--client\",\"" + id +
                "\"],\"enabled\":true,\"type\":\"local\"},\n    \"other\": {\"type\": \"local\", \"command\": [\"o\"]},\n  },\n}\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = file(c.name, c.original);
    ASSERT_TRUE(add_mcp_client(data, "tool " + c.name, path.string(), c.format));
    // Each round removes its client at the end, so the last row is the one just added.
    std::string id = listed().back().client.id;
    // The backup drops the extension: a.json gives a.quillmere-backup. The three files have
    // different stems, so their backups do not meet in the shared folder.
    fs::path backup = path.parent_path() / (path.stem().string() + ".quillmere-backup");

    // The revision is global to the process and may have moved in earlier rounds, so it is
    // compared with its value here.
    auto revision = plugins::catalog_revision.load();
    ASSERT_TRUE(set_client_connected(data, id, script, true));
    EXPECT_EQ(plugins::catalog_revision.load(), revision + 1);
    std::string connected = read_text(path);
    EXPECT_EQ(connected, c.connected(script, id));
    EXPECT_EQ(read_text(backup), c.original);
    EXPECT_TRUE(listed().back().registered);
    EXPECT_EQ(listed().back().error, std::nullopt);

    // Again: the file stays as it is, the revision still moves.
    struct stat before{};
    // Two ways of writing have to be ruled out: writing in place would move the modification time,
    // and replacing the file by a rename would change its inode.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(set_client_connected(data, id, script, true));
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(path), connected);
    EXPECT_EQ(plugins::catalog_revision.load(), revision + 2);

    ASSERT_TRUE(set_client_connected(data, id, script, false));
    // After a disconnect the exact layout is left open; what counts is that the own entry is gone
    // and the other server is still there.
    EXPECT_EQ(read_text(path).find("quillmere"), std::string::npos);
    EXPECT_NE(read_text(path).find("other"), std::string::npos);
    EXPECT_NE(read_text(path).find(c.format == ClientFormat::Toml ? "# mine" : "{"), std::string::npos);
    EXPECT_FALSE(listed().back().registered);
    // A second disconnect finds no entry to take out and is refused, unlike a second connect,
    // which succeeds.
    auto twice = set_client_connected(data, id, script, false);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, kNoOwnEntry);
    // The disconnect wrote the file too, yet the backup still holds the text from before the first
    // connect and not the connected one.
    EXPECT_EQ(read_text(backup), c.original);

    // Connected once more so that the removal has an entry to take out of the file.
    ASSERT_TRUE(set_client_connected(data, id, script, true));
    ASSERT_TRUE(remove_mcp_client(data, id, script));
    EXPECT_EQ(read_text(path).find("quillmere"), std::string::npos);
    for (const auto& s : listed()) EXPECT_NE(s.client.id, id);
  }
}

TEST_F(RegistryFixture, AnotherConnectionsEntryIsLeftAlone) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // Command and script are the ones this install would write; the id after "--client" is the sole
  // difference, so it alone decides whose entry this is.
  const std::string text = R"({"mcpServers": {"quillmere": {"command": "node", "args": [")" + script +
                           R"(", "--client", ")" + other + R"("]}}})";
  // Added while the file has no entry, because a foreign quillmere entry can make the add itself
  // fail; the entry is put in afterwards.
  fs::path path = file("c.json", "{}");
  ASSERT_TRUE(add_mcp_client(data, "tool", path.string(), ClientFormat::Json));
  write_text(path, text);
  std::string id = only_id();
  auto status = listed()[0];
  EXPECT_FALSE(status.registered);
  EXPECT_EQ(status.error, std::string(kOtherConnection));
  // Connecting must not overwrite the entry and disconnecting must not delete it, so both give the
  // same refusal.
  for (bool enabled : {true, false}) {
    auto r = set_client_connected(data, id, script, enabled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kOtherConnection);
  }
  EXPECT_EQ(read_text(path), text);
  // Removal drops the registration and still leaves the file.
  ASSERT_TRUE(remove_mcp_client(data, id, script));
  EXPECT_EQ(read_text(path), text);
  EXPECT_TRUE(listed().empty());
  // The registry file stays, holding an empty list, when its last client goes.
  EXPECT_EQ(clients_text(), "[]");
}

TEST_F(RegistryFixture, StatusOfOwnEntriesThatDoNotCount) {
  fs::path path = file("c.json", "{}");
  ASSERT_TRUE(add_mcp_client(data, "tool", path.string(), ClientFormat::Json));
  std::string id = only_id();
  // Closes the string that script leaves open and finishes the args array: script + args gives the
  // script path, "--client", this client's id and the closing bracket.
  const std::string args = R"(", "--client", ")" + id + R"("])";
  struct Case {
    std::string text;
    bool registered;
    std::optional<std::string> error;
  };
  // Each entry carries this client's id and still does not count. The first is switched off; in
  // the second "x" stands before the script, so the entry reads as another install's; the third
  // names a different script, whose doubled backslash in the JSON text is a single one once
  // parsed. An absent entry is no error.
  const Case cases[] = {
      {R"({"mcpServers": {"quillmere": {"command": "node", "args": [")" + script + args + R"(, "enabled": false}}})", false,
       "The quillmere MCP server is disabled in this agent's configuration"},
      {R"({"mcpServers": {"quillmere": {"command": "node", "args": ["x", ")" + script + args + R"(}}})", false,
       "Another install already registered a \"quillmere\" server here"},
      {R"({"mcpServers": {"quillmere": {"command": "node", "args": [")" + std::string("C:\\\\b.cjs") + args + R"(}}})",
       false, std::string(kOtherConnection)},
      {"{}", false, std::nullopt},
  };
  // The file is rewritten behind the registry's back, so the status has to come from the file at
  // listing time.
  for (const auto& c : cases) {
    write_text(path, c.text);
    auto s = listed()[0];
    EXPECT_EQ(s.registered, c.registered) << c.text;
    EXPECT_EQ(s.error, c.error) << c.text;
  }
  // Switched off: connecting refuses and writes nothing.
  write_text(path, cases[0].text);
  EXPECT_EQ(set_client_connected(data, id, script, true).error().message, *cases[0].error);
  EXPECT_EQ(read_text(path), cases[0].text);
  // A deleted file reads as not registered; connecting writes it afresh.
  fs::remove(path);
  EXPECT_EQ(listed()[0].error, std::nullopt);
  // Adding needs an existing file, but connecting a client that is already registered does not.
  ASSERT_TRUE(set_client_connected(data, id, script, true));
  EXPECT_TRUE(listed()[0].registered);
}

TEST_F(RegistryFixture, UnknownIdsAndNoRuntime) {
  for (bool enabled : {true, false}) EXPECT_EQ(set_client_connected(data, "nope", script, enabled).error().message, kUnknownClient);
  EXPECT_EQ(remove_mcp_client(data, "nope", script).error().message, kUnknownClient);
  fs::path path = file("c.json", "{}");
  ASSERT_TRUE(add_mcp_client(data, "tool", path.string(), ClientFormat::Json));
  // This change lasts to the end of the test and is undone before the fixture's own PATH setting,
  // as locals are destroyed ahead of members.
  test::ScopedEnv no_path("PATH", (root / "empty").string());
  EXPECT_EQ(set_client_connected(data, only_id(), script, true).error().message, kNoClientRuntime);
  EXPECT_EQ(read_text(path), "{}");
}

// Builds a live client with a fixed name, since the choice depends on the registration, the agent,
// last_seen and synced. The expectations below treat a smaller last_seen as more recent.
plugins::DiscoveredClient seen(std::string id, std::optional<std::string> reg, std::optional<std::string> agent,
                               uint64_t last_seen, bool synced) {
  return {std::move(id), "n", std::move(reg), std::move(agent), last_seen, synced};
}

TEST(ClientActivity, EachRowShowsItsChosenClientAndTheRestAreListed) {
  const std::string reg = "11111111-2222-4333-8444-555555555555";
  // The second row is not registered, so the live client t:9 that carries its id must not appear
  // on it.
  std::vector<ClientStatus> clients = {
      {.client = {reg, "tool", "/c.json", ClientFormat::Json}, .registered = true, .error = {}, .activity = {}},
      {.client = {"ghost-unregistered", "t2", "/d.json", ClientFormat::Json}, .registered = false, .error = {}, .activity = {}},
  };
  auto agent = [](std::string id, bool registered) {
    return AgentRow{mcp_config::AgentConnection{id, id, "/x", registered, std::nullopt}, std::nullopt};
  };
  std::vector<AgentRow> agents = {agent("claude", true), agent("codex", false), agent("gemini", true)};
  // t:3 and t:4 compete for the client row, where 2 beats 9. t:1 and t:2 compete for claude, and
  // t:10 ties with t:11 for gemini. t:5 names a registration that has no row.
  std::vector<plugins::DiscoveredClient> discovered = {
      seen("t:1", std::nullopt, "claude", 5, true),
      seen("t:2", std::nullopt, "claude", 300, false),
      seen("t:3", reg, "claude", 9, true),
      seen("t:4", reg, std::nullopt, 2, true),
      seen("t:5", "99999999-2222-4333-8444-555555555555", std::nullopt, 1, false),
      seen("t:6", std::nullopt, "codex", 7, true),
      seen("t:7", std::nullopt, std::nullopt, 8, true),
      seen("t:8", std::nullopt, "amp", 8, true),
      seen("t:9", "ghost-unregistered", std::nullopt, 1, false),
      seen("t:10", std::nullopt, "gemini", 4, true),
      seen("t:11", std::nullopt, "gemini", 4, true),
  };
  // Fills in the activity of the given rows and returns the live clients still to be listed on
  // their own.
  auto rest = attach_client_activity(clients, agents, discovered);
  ASSERT_TRUE(clients[0].activity);
  EXPECT_EQ(clients[0].activity->id, "t:4");
  EXPECT_FALSE(clients[1].activity);  // not registered: no activity
  ASSERT_TRUE(agents[0].activity);
  EXPECT_EQ(agents[0].activity->id, "t:2");  // not yet synced beats more recent
  // An agent row shows its activity even when it is not registered, unlike a client row.
  ASSERT_TRUE(agents[1].activity);
  EXPECT_EQ(agents[1].activity->id, "t:6");
  ASSERT_TRUE(agents[2].activity);
  EXPECT_EQ(agents[2].activity->id, "t:10");  // a tie: the earlier
  std::vector<std::string> ids;
  for (const auto& d : rest) ids.push_back(d.id);
  // The list keeps the order of discovery. t:6 is in it although the codex row shows it, because
  // that agent is not registered; t:8 has an agent without a row. The clients that lost a choice
  // are left out, and so are t:5 and t:9, which carry registrations.
  EXPECT_EQ(ids, (std::vector<std::string>{"t:6", "t:7", "t:8"}));
  EXPECT_FALSE(choose_client_activity({}));
}

}  // namespace
}  // namespace qm::plugin_registry
