// File access through the driver (the access mode, the sync and approval
// commands' refusals) and the bridge script under node: offline answers, and
// a restart of the program announced once to the agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base64.h"
#include "plugins/file_access/mcp_bridge.h"
#include "support/driver_client.h"
#include "plugins/agent_terminal.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DriverClient;
using test::ojson;

// Seconds and nanoseconds are joined into one number, so a rewrite within the same second still
// shows as a different value. A failed stat is recorded as a test failure but does not stop the
// caller.
int64_t mtime_ns(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The steps share one driver and build on each other: refusals while no agents are connected,
// success once they are, refusals by window and by unknown request, then the workspace sync.
// Moving a step changes the answer it should expect.
TEST(FileAccessDriver, AccessModeAndCommandRefusals) {
  test::DriverSandbox sandbox;
  fs::path plugins = sandbox.folder / "plugins";
  DriverClient d(sandbox.options());
  // Mode names are matched exactly, so capitals make an unknown mode. That error comes first,
  // although no agents are connected yet either.
  EXPECT_EQ(d.call("plugins_set_files_access", {{"access", "ALWAYS"}})["error"], "Unknown file access mode.");
  EXPECT_EQ(d.call("plugins_set_files_access", {{"access", "ask"}})["error"], "Connect agents before enabling file access.");
  // Switching off needs no connected agents, unlike "ask" just above, and it must succeed without
  // installing the bridge script or starting a gateway, which the two missing files show.
  ojson off = d.call("plugins_set_files_access", {{"access", "off"}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  EXPECT_EQ(off["ok"]["filesAccess"], "off");
  // Pins the number of members in the settings answer, so a field added to it or dropped from it
  // fails here and the pages that read it can be looked at too.
  EXPECT_EQ(off["ok"].size(), 13u);
  EXPECT_FALSE(fs::exists(plugins / "mcp-bridge.cjs"));
  EXPECT_FALSE(fs::exists(plugins / "gateway.json"));
  EXPECT_EQ(d.wait_event("plugin-file-access-changed")->at("payload"), false);

  // After this the very call that was refused above succeeds in the same running driver, so the
  // connected state is not fixed when the program starts.
  connect_agents(sandbox);
  ojson ask = d.call("plugins_set_files_access", {{"access", "ask"}});
  ASSERT_TRUE(ask.contains("ok")) << ask.dump();
  EXPECT_EQ(ask["ok"]["filesAccess"], "ask");
  EXPECT_EQ(test::read_text(plugins / "mcp-bridge.cjs"), std::string(kBridgeScript));
  // Switching off has already sent an event of this name with payload false, so the search must
  // also look at the payload and cannot take the first event that matches by name.
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& l : d.lines())
      if (l.value("event", "") == "plugin-file-access-changed" && l["payload"] == true) return true;
    return false;
  }));
  struct stat st{};
  ASSERT_EQ(::stat((plugins / "mcp-bridge.cjs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Asking for the same mode again must leave an up-to-date script alone. An equal modification
  // time shows that the second call wrote nothing to it.
  int64_t written = mtime_ns(plugins / "mcp-bridge.cjs");
  ASSERT_TRUE(d.call("plugins_set_files_access", {{"access", "ask"}}).contains("ok"));
  EXPECT_EQ(mtime_ns(plugins / "mcp-bridge.cjs"), written);

  const std::string main_only = "Only the main app window can manage file access.";
  EXPECT_EQ(d.call("plugins_set_files_access", {{"access", "off"}}, "doc-1")["error"], main_only);
  EXPECT_EQ(d.call("plugins_sync_workspace", {{"terminals", ojson::array()}, {"dirtyPaths", ojson::array()}}, "doc-1")["error"],
            main_only);
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", "x"}}, "doc-1")["error"], main_only);
  EXPECT_EQ(d.call("plugins_forget_app", {{"id", "excel"}, {"projectId", "p"}}, "doc-1")["error"], main_only);

  // Marking an unknown request as seen is harmless and answers null, because the prompt may have
  // ended already. The two reply commands report an unknown request instead, since there a
  // decision would be lost.
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", "nothing"}})["ok"], nullptr);
  EXPECT_EQ(d.call("plugin_file_consent_reply", {{"requestId", "nothing"}, {"decision", "deny"}})["error"],
            "This request is no longer pending.");
  EXPECT_EQ(d.call("plugin_file_permission_reply", {{"requestId", "nothing"}, {"decision", "file"}})["error"],
            "This file approval is no longer pending.");
  // Decisions are case-sensitive, and the bad word is reported although request "x" does not exist
  // either, so the arguments are decoded before the pending requests are searched.
  EXPECT_EQ(d.call("plugin_file_consent_reply", {{"requestId", "x"}, {"decision", "Session"}})["error"],
            "invalid args `decision` for command `plugin_file_consent_reply`: unknown variant `Session`, expected one of "
            "`always`, `session`, `deny`");

  // Sync: the object and array forms, strict members, duplicates refused where the invoke is read.
  fs::create_directories(sandbox.root / "proj");
  std::string root = (sandbox.root / "proj").string();
  // Both spellings of a terminal may be mixed in one list. The array form has no names, so its
  // order is fixed: session id, project id, root path.
  EXPECT_EQ(d.call("plugins_sync_workspace",
                   {{"terminals", ojson::array({{{"sessionId", "t1"}, {"projectId", "p"}, {"rootPath", root}},
                                                ojson::array({"t2", "p", root})})},
                    {"dirtyPaths", ojson::array()}})["ok"],
            nullptr);
  ojson extra = d.call("plugins_sync_workspace",
                       {{"terminals", ojson::array({{{"sessionId", "t1"}, {"projectId", "p"}, {"rootPath", root}, {"cwd", "/"}}})},
                        {"dirtyPaths", ojson::array()}});
  EXPECT_NE(extra["error"].get<std::string>().find("unknown field `cwd`"), std::string::npos) << extra.dump();
  // The array form needs all three elements; two are refused and the root path is not filled in
  // with a default.
  ojson twice = d.call("plugins_sync_workspace", {{"terminals", ojson::array({ojson::array({"t1", "p"})})}, {"dirtyPaths", ojson::array()}});
  EXPECT_NE(twice["error"].get<std::string>().find("struct TerminalFileScope with 3 elements"), std::string::npos);
  // Written as raw text because a JSON object built in code would keep only one of the two
  // sessionId members. The id 77 is chosen by the test so that the reply can be picked out below.
  d.send_line(R"({"id":77,"cmd":"plugins_sync_workspace","args":{"terminals":[{"sessionId":"a","sessionId":"b","projectId":"p","rootPath":"/"}],"dirtyPaths":[]}})");
  // Lines without an id, such as events, fall back to 0 and so cannot match 77.
  auto dup = d.wait_for([](const ojson& l) { return l.value("id", 0) == 77; });
  ASSERT_TRUE(dup);
  EXPECT_NE((*dup)["error"].get<std::string>().find("duplicate field `sessionId`"), std::string::npos) << dup->dump();
  EXPECT_EQ(d.finish(), 0);
}

// Runs the bridge script as a child process with the same line-based client that drives the
// program. Tests write JSON-RPC lines to it and match what comes back by id or by method.
class BridgeUnderNode : public ::testing::Test {
 protected:
  // Takes the sandbox's options and swaps only the program to run: env looks node up on the PATH
  // and gets the script as its argument. The script path decides which gateway.json the bridge
  // finds, since the tests put both in one folder.
  DriverClient::Options bridge_options(const fs::path& script, const test::DriverSandbox& sandbox) {
    DriverClient::Options o = sandbox.options();
    o.executable = "/usr/bin/env";
    o.args = {"node", script.string()};
    return o;
  }
  static ojson request(int id, const std::string& method, ojson params = ojson::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  // Matches by id and not by position, so answers may be collected in another order than the
  // requests were sent; OfflineAnswers reads 4 before 3. Lines without an id, such as
  // notifications, are passed over.
  static std::optional<ojson> answer(DriverClient& bridge, int id) {
    return bridge.wait_for([id](const ojson& l) { return l.contains("id") && l["id"] == id; }, 15s);
  }
};

// At start only enabled plug-ins the catalogue knows bring the gateway up.
TEST(FileAccessDriver, StartupSkipsEnabledIdsTheCatalogueDoesNotKnow) {
  // Each run gets a sandbox of its own, so files left by the known id cannot make the unknown ids
  // look started. The settings are written before the driver is created, because start-up is what
  // reads them.
  auto started = [](const std::string& enabled, std::chrono::milliseconds window) {
    test::DriverSandbox sandbox;
    fs::create_directories(sandbox.folder / "plugins");
    // The text is pasted into the JSON array as it stands, so callers pass the ids with their
    // quotes and commas.
    test::write_text(sandbox.folder / "plugins" / "settings.json", "{\"enabled\":[" + enabled + "]}");
    DriverClient d(sandbox.options());
    // The start-up thread ends unseen: a known id shows how soon it acts here.
    bool up = test::wait_until([&] { return fs::exists(sandbox.folder / "plugins" / "gateway.json"); }, window);
    bool script = fs::exists(sandbox.folder / "plugins" / "mcp-bridge.cjs");
    EXPECT_EQ(d.finish(), 0);
    // Either file counts as a start. A known id returns as soon as gateway.json appears, while the
    // unknown ids have to sit out the whole window before "nothing happened" can be believed.
    return up || script;
  };
  // The known id goes first and must pass: if start-up did nothing at all, the check after it
  // would succeed without meaning anything. The id "mermaid-x" begins like a known one, so a
  // prefix match would be caught.
  ASSERT_TRUE(started("\"mermaid\"", 60s));
  EXPECT_FALSE(started("\"no-such-plugin\", \"mermaid-x\"", 5s));
}

// No program runs in this test. The script is written straight into a folder of its own, and every
// answer has to come from the bridge itself.
TEST_F(BridgeUnderNode, OfflineAnswers) {
  test::DriverSandbox sandbox;
  fs::path dir = sandbox.root / "bridge";
  fs::create_directories(dir);
  test::write_text(dir / "mcp-bridge.cjs", std::string(kBridgeScript));
  // A stale gateway.json whose writer is gone counts as no gateway.
  test::write_text(dir / "gateway.json", R"({"pid":999999999,"secret":"s","url":"http://127.0.0.1:9"})");
  DriverClient bridge(bridge_options(dir / "mcp-bridge.cjs", sandbox));
  bridge.send_line(request(1, "initialize", {{"protocolVersion", "2025-03-26"},
                                             {"clientInfo", {{"name", "Claude Code"}, {"version", "2.0.1"}}}})
                       .dump());
  auto init = answer(bridge, 1);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "quillmere");
  bridge.send_line(request(2, "tools/list").dump());
  EXPECT_EQ((*answer(bridge, 2))["result"]["tools"], ojson::array());
  // Call 3 is sent while the stale gateway.json is there and call 4 after it is removed. Both must
  // end in error -32000, so a dead writer and a missing file look the same to the agent.
  bridge.send_line(request(3, "tools/call", {{"name", "quillmere_read_file"}}).dump());
  fs::remove(dir / "gateway.json");
  bridge.send_line(request(4, "tools/call", {{"name", "quillmere_read_file"}}).dump());
  EXPECT_EQ((*answer(bridge, 4))["error"], (ojson{{"code", -32000}, {"message", "Quillmere is not running."}}));
  EXPECT_EQ((*answer(bridge, 3))["error"]["code"], -32000);
  // A line that is not JSON has no readable id, so the parse error carries a null id. The ping
  // after it shows that the bridge goes on serving.
  bridge.send_line("{not json");
  auto parse = bridge.wait_for([](const ojson& l) { return l.contains("error") && l["error"]["code"] == -32700; });
  ASSERT_TRUE(parse);
  EXPECT_EQ((*parse)["id"], nullptr);
  bridge.send_line(request(5, "ping").dump());
  EXPECT_EQ((*answer(bridge, 5))["result"], ojson::object());
  EXPECT_EQ(bridge.finish(), 0);
}

// An id beyond what a JavaScript number holds exactly crosses the bridge both
// ways unchanged.
TEST_F(BridgeUnderNode, LargeIdsComeBackUnchanged) {
  test::DriverSandbox sandbox;
  fs::path plugins = sandbox.folder / "plugins";
  connect_agents(sandbox);
  DriverClient program(sandbox.options());
  ASSERT_TRUE(program.call("plugins_set_files_access", {{"access", "ask"}}).contains("ok"));
  DriverClient bridge(bridge_options(plugins / "mcp-bridge.cjs", sandbox));
  bridge.send_line(request(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                             {"capabilities", ojson::object()},
                                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}})
                       .dump());
  ASSERT_TRUE(answer(bridge, 1));
  // A double holds integers exactly only up to 2^53, so going through a JavaScript number would
  // turn this id into 9007199254740992.
  const uint64_t large = 9007199254740993ull;  // 2^53 + 1
  // Sent as text because request() takes an int, which cannot hold this id.
  bridge.send_line(R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})");
  // Takes any numeric id other than the 1 of the initialize answer, not just the right one. A
  // rounded id is then caught and printed by the checks below instead of showing up as a timeout.
  auto pong = bridge.wait_for([&](const ojson& l) { return l.contains("result") && l["id"].is_number() && l["id"] != 1; }, 15s);
  ASSERT_TRUE(pong) << bridge.stderr_text();
  // An id that came back in floating-point form would fail here even if its value looked close.
  EXPECT_TRUE((*pong)["id"].is_number_unsigned()) << pong->dump();
  EXPECT_EQ((*pong)["id"], large) << pong->dump();
  EXPECT_EQ(program.finish(), 0);
}

// The bridge outlives two runs of the program in one sandbox. It learns the tool list from the
// first run, loses it, finds the second through gateway.json and must then send the agent exactly
// one list_changed notice.
TEST_F(BridgeUnderNode, RestartIsAnnouncedOnce) {
  test::DriverSandbox sandbox;
  fs::path plugins = sandbox.folder / "plugins";
  connect_agents(sandbox);
  std::string first_secret;
  // Held by pointer so that the first run can be ended and destroyed in mid-test, before the
  // second starts in the same sandbox.
  auto first = std::make_unique<DriverClient>(sandbox.options());
  ojson asked = first->call("plugins_set_files_access", {{"access", "ask"}});
  ASSERT_TRUE(asked.contains("ok")) << asked.dump();
  // The secret identifies the run that wrote gateway.json, which is how the wait below tells the
  // second run from the first.
  first_secret = ojson::parse(test::read_text(plugins / "gateway.json"))["secret"];

  DriverClient bridge(bridge_options(plugins / "mcp-bridge.cjs", sandbox));
  bridge.send_line(request(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                             {"capabilities", ojson::object()},
                                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}})
                       .dump());
  ASSERT_TRUE(answer(bridge, 1));
  bridge.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  bridge.send_line(request(2, "tools/list").dump());
  auto listed = answer(bridge, 2);
  ASSERT_TRUE(listed);
  // Kept for the comparison at the end: the list fetched after the restart must carry another
  // revision, or an agent could take its old list as current.
  std::string revision = (*listed)["result"]["_meta"]["quillmere/revision"];
  EXPECT_EQ(first->finish(), 0);
  first.reset();

  // The next run comes back by itself (no command) and the agent hears of it once.
  DriverClient second(sandbox.options());
  // A gateway.json left by the first run proves nothing, so the wait ends only when the secret has
  // changed. A file without the field falls back to the first secret and counts as unchanged.
  ASSERT_TRUE(test::wait_until([&] {
    auto text = test::read_text(plugins / "gateway.json");
    return !text.empty() && ojson::parse(text, nullptr, false).value("secret", first_secret) != first_secret;
  }, 15s));
  auto changed = bridge.wait_for([](const ojson& l) { return l.value("method", "") == "notifications/tools/list_changed"; },
                                 20s);
  ASSERT_TRUE(changed) << second.stderr_text();
  bridge.send_line(request(3, "ping").dump());
  EXPECT_EQ((*answer(bridge, 3))["result"], ojson::object());
  // Listing again completes another round trip before the notices are counted, so a second notice
  // sent in the meantime would be among the bridge's lines.
  bridge.send_line(request(4, "tools/list").dump());
  auto relisted = answer(bridge, 4);
  ASSERT_TRUE(relisted);
  EXPECT_NE((*relisted)["result"]["_meta"]["quillmere/revision"], revision);
  size_t notices = 0;
  // Each comparison adds 0 or 1, so the sum is the number of list_changed notices over the
  // bridge's whole life.
  for (const auto& l : bridge.lines()) notices += l.value("method", "") == "notifications/tools/list_changed";
  EXPECT_EQ(notices, 1u);
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins

namespace qm::plugins {
namespace {

// The official SDK's Client, as a recognised agent in a driver terminal,
// reaches the file tools through the bridge after the user's consent.
TEST(FileAccessAgent, SdkClientInATerminalUsesTheFileTools) {
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  test::DriverSandbox sandbox;
  connect_agents(sandbox);
  fs::path project = sandbox.root / "project";
  fs::create_directories(project / "docs");
  test::write_text(project / "notes.txt", "hello from the project\n");
  auto [agent, bridge] = test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_claude.mjs");

  DriverClient d(sandbox.options());
  // The sleep keeps the terminal's command running after the agent has finished, so the session is
  // still there when its report is read and pty_kill ends it.
  std::string command = "node '" + agent.string() + "' '" + node_dir + "' '" + bridge + "'; sleep 30";
  ASSERT_TRUE(start_agent_terminal(d, project, command));

  // The first read's prompt goes unseen and ends "dialog-unavailable" after
  // 5 s; the second is marked seen and answered "always", which is saved.
  auto started = std::chrono::steady_clock::now();
  // The counter lives in the lambda and stops at the second prompt. The 40 s leave room for the
  // agent to start and for the first prompt to lapse after 5 s.
  auto prompt = d.wait_for([count = 0](const ojson& l) mutable {
    return l.value("event", "") == "plugin-file-permission" && ++count == 2;
  }, 40s);
  ASSERT_TRUE(prompt) << d.stderr_text() << agent_terminal_output(d);
  // The second prompt can come only after the first has lapsed, so nearly 5 s must have gone by.
  // The 100 ms of slack allow for the clock being read after the terminal was started.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_EQ((*prompt)["payload"]["access"], "consent");
  EXPECT_EQ((*prompt)["payload"]["terminal"], "term-1");
  std::string id = (*prompt)["payload"]["requestId"];
  // The order matters: a consent prompt that is not marked seen in time ends by itself, and a
  // reply after that finds nothing pending.
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", id}})["ok"], nullptr);
  ojson replied = d.call("plugin_file_consent_reply", {{"requestId", id}, {"decision", "always"}});
  ASSERT_TRUE(replied.contains("ok")) << replied.dump();
  EXPECT_EQ(replied["ok"]["filesAccess"], "always");
  auto granted = d.wait_event("plugin-file-consent-granted");
  ASSERT_TRUE(granted);
  // The grant for files belongs to no single project, so projectId is null.
  EXPECT_EQ((*granted)["payload"], (ojson{{"subject", "files"}, {"projectId", nullptr}}));
  EXPECT_EQ(d.call("plugin_file_consent_reply", {{"requestId", id}, {"decision", "always"}})["error"],
            "This request is no longer pending.");

  ojson seen;
  // The agent gathers the outcome of its calls in one report. It is checked only now because the
  // calls after the consent could not finish before the reply.
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 40s, &seen));
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  EXPECT_EQ(seen["serverInfo"]["name"], "quillmere");
  EXPECT_EQ(seen["tools"], ojson::array({"quillmere_list_files", "quillmere_read_file", "quillmere_open_file",
                                         "quillmere_create_file", "quillmere_document_operation",
                                         "quillmere_list_apps", "quillmere_app_script", "quillmere_app_tools",
                                         "quillmere_app_call"}));
  EXPECT_TRUE(seen["read"][0].contains("files")) << seen["read"].dump();
  EXPECT_EQ(seen["bad"]["code"], -32602);
  // The first call ends as a tool result with a code and not as a protocol error, whereas the
  // malformed call just above gets -32602.
  EXPECT_EQ(seen["unseen"]["structuredContent"]["code"], "dialog-unavailable");
  EXPECT_EQ(seen["file"]["isError"], false) << seen["file"].dump();
  EXPECT_EQ(seen["file"]["structuredContent"]["content"], "hello from the project\n");
  // The project holds docs and notes.txt, so the first entry is the folder.
  EXPECT_EQ(seen["list"]["structuredContent"]["entries"][0]["name"], "docs");
  EXPECT_EQ(seen["ping"], ojson::object());
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins

namespace qm::plugins {
namespace {

// A project registered through a link, and folders outside it reached through
// links: the official SDK's Client in the terminal, through the bridge. A path
// spelled through the project's link is inside it (no prompt); a grant given
// for a linked folder opens what it names, and is never recorded dead.
TEST(FileAccessAgent, PathsThroughLinksAreJudgedByWhatTheyName) {
  // Five tool calls run in order against three links in the home folder, and the prompts are
  // answered as they arrive. The prompts must name real paths, and a grant must cover later calls
  // that spell the same place through the link.
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  test::DriverSandbox sandbox;
  connect_agents(sandbox);
  fs::path data = sandbox.root / "data";
  fs::create_directories(data / "proj" / "src");
  fs::create_directories(data / "outside");
  fs::create_directories(data / "other");
  fs::create_directories(sandbox.home);
  test::write_text(data / "proj" / "src" / "a.txt", "inside\n");
  test::write_text(data / "outside" / "b.txt", "granted folder\n");
  test::write_text(data / "other" / "c.txt", "granted file\n");
  fs::create_directory_symlink(data / "proj", sandbox.home / "link-to-proj");
  fs::create_directory_symlink(data / "outside", sandbox.home / "link-out");
  fs::create_directory_symlink(data / "other", sandbox.home / "link-other");
  fs::path linked = sandbox.home / "link-to-proj";

  auto [agent, bridge] = test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_app_agent.mjs");
  auto read = [](const fs::path& p) { return ojson{{"tool", "quillmere_read_file"}, {"arguments", {{"path", p.string()}}}}; };
  // Step 1 needs only the consent for files. Step 2 asks for the outside folder, and its grant
  // covers step 3. Step 4 asks for one file, and its grant covers step 5. That makes three prompts
  // for five calls.
  ojson steps = ojson::array({
      read(linked / "src" / "a.txt"),
      {{"tool", "quillmere_list_files"}, {"arguments", {{"path", (sandbox.home / "link-out").string()}}}},
      read(sandbox.home / "link-out" / "b.txt"),
      read(sandbox.home / "link-other" / "c.txt"),
      read(sandbox.home / "link-other" / "c.txt"),
  });

  DriverClient d(sandbox.options());
  // The steps travel as base64 because their JSON is full of quotes that the shell would otherwise
  // take apart.
  std::string command = "node '" + agent.string() + "' '" + node_dir + "' '" + bridge + "' " +
                        base64_encode(steps.dump()) + "; sleep 30";
  ASSERT_TRUE(test::start_agent_terminal(d, linked, command));

  // The number counts from the first prompt of the whole run, with a fresh counter for each
  // search, so the second and third prompts are asked for as 2 and 3.
  auto nth_prompt = [&](int n) {
    return d.wait_for([n, count = 0](const ojson& l) mutable {
      return l.value("event", "") == "plugin-file-permission" && ++count == n;
    }, 40s);
  };
  auto consent = nth_prompt(1);
  ASSERT_TRUE(consent) << d.stderr_text() << test::agent_terminal_output(d);
  std::string id = (*consent)["payload"]["requestId"];
  EXPECT_EQ((*consent)["payload"]["access"], "consent");
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", id}})["ok"], nullptr);
  ASSERT_TRUE(d.call("plugin_file_consent_reply", {{"requestId", id}, {"decision", "session"}}).contains("ok"));

  // The linked folder is asked for by the folder it names, and "folder" grants it.
  auto folder = nth_prompt(2);
  ASSERT_TRUE(folder) << d.stderr_text() << test::agent_terminal_output(d);
  // The agent asked for link-out, but the prompt shows the folder behind it, so the user decides
  // about the place that will really be opened.
  EXPECT_EQ((*folder)["payload"]["path"], (data / "outside").string());
  EXPECT_EQ((*folder)["payload"]["directory"], true);
  ojson replied = d.call("plugin_file_permission_reply",
                         {{"requestId", (*folder)["payload"]["requestId"]}, {"decision", "folder"}});
  EXPECT_TRUE(replied.contains("ok") && replied["ok"].is_null()) << replied.dump();

  auto file = nth_prompt(3);
  ASSERT_TRUE(file) << d.stderr_text() << test::agent_terminal_output(d);
  EXPECT_EQ((*file)["payload"]["path"], (data / "other" / "c.txt").string());
  replied = d.call("plugin_file_permission_reply", {{"requestId", (*file)["payload"]["requestId"]}, {"decision", "file"}});
  EXPECT_TRUE(replied.contains("ok") && replied["ok"].is_null()) << replied.dump();

  ojson seen;
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  const ojson& r = seen["results"];
  ASSERT_EQ(r.size(), 5u) << seen.dump();
  EXPECT_EQ(r[0]["structuredContent"]["content"], "inside\n") << r[0].dump();
  // The answer reports the real path as well, although the agent spelled it through the project's
  // link.
  EXPECT_EQ(r[0]["structuredContent"]["path"], (data / "proj" / "src" / "a.txt").string());
  EXPECT_EQ(r[1]["structuredContent"]["entries"][0]["name"], "b.txt") << r[1].dump();
  EXPECT_EQ(r[2]["structuredContent"]["content"], "granted folder\n") << r[2].dump();
  EXPECT_EQ(r[3]["structuredContent"]["content"], "granted file\n") << r[3].dump();
  EXPECT_EQ(r[4]["structuredContent"]["content"], "granted file\n") << r[4].dump();
  // One consent and two path prompts: nothing was asked twice.
  int prompts = 0;
  // Counted over all lines at the end, so a needless prompt for steps 1, 3 or 5 would show here
  // even if the results above were right.
  for (const auto& line : d.lines()) prompts += line.value("event", "") == "plugin-file-permission";
  EXPECT_EQ(prompts, 3);
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::plugins
