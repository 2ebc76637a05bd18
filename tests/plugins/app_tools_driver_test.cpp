// The app tools end to end: an agent in a driver terminal (the official SDK's
// Client through the bridge) gets the four tools, is asked for consent under
// an "app:" subject, and runs scripts through a fake pwsh in its project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base64.h"
#include "support/driver_client.h"
#include "plugins/agent_terminal.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One JSON list of steps drives the whole test. The fake agent gets it on its command line, works
// through it and reports an array in which r[i] belongs to steps[i]. A step added or removed in
// the middle therefore shifts the index of every check after it.
TEST(AppToolsDriver, AgentInATerminalDrivesAnAppThroughPowerShell) {
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  DriverSandbox sandbox;
  fs::path plugins = connect_agents(sandbox);
  fs::path bin = sandbox.root / "bin", data = sandbox.root / "data", tmp = sandbox.root / "tmp";
  fs::path project = sandbox.root / "project";
  fs::create_directories(bin);
  fs::create_directories(project);
  fs::create_directories(tmp);
  fs::copy_file(std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_pwsh.sh", bin / "pwsh");
  write_text(bin / "painter", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "painter").c_str(), 0755);
  fs::create_directories(data / "applications");
  // The listing checked below takes its name and progId from this entry, and its executable from
  // finding "painter" through PATH.
  write_text(data / "applications/painter.desktop",
             "[Desktop Entry]\nType=Application\nName=Painter\nExec=painter\nX-Quillmere-ProgId=Painter.Application\n");

  auto [agent, bridge] = test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_app_agent.mjs");

  // The lines starting with "#fake:" are orders to the fake pwsh. "#fake:copy" leaves the file it
  // was given as "received.ps1" in the project, where the template is checked after the run's own
  // files are gone.
  const std::string script = "#fake:copy\n#fake:echo painted\n#fake:exit 0";
  // The order matters. The first script step raises the consent prompt, and the later ones for
  // Painter rely on the grant it leaves. The "remove" step deletes pwsh, so only the last script
  // may follow it.
  ojson steps = ojson::array({
      {{"tool", "quillmere_list_apps"}, {"arguments", ojson::object()}},
      {{"tool", "quillmere_list_apps"}},
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "painter"}, {"script", script}}}},
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "painter"}, {"script", "#fake:exit 2"}}}},
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "nope"}, {"script", "1"}}}},
      {{"tool", "quillmere_app_call"}, {"arguments", {{"app", "painter"}, {"tool", "draw"}}}},
      {{"tool", "quillmere_app_call"}, {"arguments", {{"app", "painter"}}}},
      {{"tool", "quillmere_app_script"},
       {"arguments", {{"app", "painter"}, {"script", "#fake:echo started\n#fake:sleep 60"}, {"timeoutSeconds", 0}}}},
      {{"remove", (bin / "pwsh").string()}},
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "painter"}, {"script", "1"}, {"timeoutSeconds", 0}}}},
  });
  // XDG_DATA_DIRS names a folder that is never created, which keeps the machine's own applications
  // out of the list that must hold exactly one. The sandbox's bin comes first in PATH so that its
  // pwsh wins, and the private TMPDIR lets an empty folder prove the cleanup.
  DriverClient d(sandbox.options({{"XDG_DATA_HOME", data.string()},
                                  {"XDG_DATA_DIRS", (sandbox.root / "none").string()},
                                  {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                  {"TMPDIR", tmp.string()},
                                  {"DISPLAY", std::nullopt}}));
  // Base64 carries the JSON, quotes and all, through the shell as one plain word. The sleep keeps
  // the terminal alive after the agent is done, so there is still a session for "pty_kill" at the
  // end.
  std::string command = "node '" + agent.string() + "' '" + node_dir + "' '" + bridge + "' " +
                        base64_encode(steps.dump()) + "; sleep 30";
  ASSERT_TRUE(start_agent_terminal(d, project, command));

  // The first script asks the user, showing the script; "always" is kept.
  auto prompt = d.wait_event("plugin-file-permission", 40s);
  ASSERT_TRUE(prompt) << d.stderr_text() << agent_terminal_output(d);
  const ojson& p = (*prompt)["payload"];
  EXPECT_EQ(p["access"], "consent");
  EXPECT_EQ(p["subject"], "app:painter");
  EXPECT_EQ(p["label"], "agents to control Painter");
  EXPECT_EQ(p["script"], script);
  EXPECT_EQ(p["terminal"], "term-1");
  EXPECT_EQ(p["projectId"], "proj");
  std::string id = p["requestId"];
  // The request is reported as seen before it is answered, with the same requestId in both calls.
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", id}})["ok"], nullptr);
  // This is the only answer the test gives. If "always" were not kept, the later Painter scripts
  // would wait on a prompt nobody answers and the report would not come in time.
  ASSERT_TRUE(d.call("plugin_file_consent_reply", {{"requestId", id}, {"decision", "always"}}).contains("ok"));
  auto granted = d.wait_event("plugin-file-consent-granted");
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["payload"], (ojson{{"subject", "app:painter"}, {"projectId", "proj"}}));
  // The settings are compared byte for byte, so key order, the two-space indent and the missing
  // final newline all count.
  EXPECT_EQ(read_text(plugins / "settings.json"),
            "{\n  \"enabled\": [],\n  \"agents_connected\": true,\n  \"files_enabled\": false,\n  \"files_declined\": "
            "false,\n  \"app_grants\": [\n    {\n      \"app\": \"painter\",\n      \"projectId\": \"proj\"\n    }\n  ]\n}");

  ojson seen;
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  // The order of the tools counts too. The file tools are listed although "files_enabled" is false
  // in the settings above.
  EXPECT_EQ(seen["tools"], ojson::array({"quillmere_list_files", "quillmere_read_file", "quillmere_open_file",
                                         "quillmere_create_file", "quillmere_document_operation",
                                         "quillmere_list_apps", "quillmere_app_script", "quillmere_app_tools",
                                         "quillmere_app_call"}));
  EXPECT_NE(seen["instructions"].get<std::string>().find("quillmere_list_apps lists them with their driver"),
            std::string::npos);
  const ojson& r = seen["results"];
  // The "remove" step has an entry as well, so ten steps give ten results and the last script is
  // r[9].
  ASSERT_EQ(r.size(), steps.size()) << seen.dump();
  ojson listed = r[0]["structuredContent"];
  ASSERT_EQ(listed["apps"].size(), 1u) << r[0].dump();
  EXPECT_EQ(listed["apps"][0], (ojson{{"driver", "com"}, {"executable", (bin / "painter").string()}, {"id", "painter"},
                                      {"name", "Painter"}, {"progId", "Painter.Application"}}));
  EXPECT_EQ(listed["drivers"], (ojson{{"com", "quillmere_app_script"}, {"mcp", "quillmere_app_call"},
                                      {"osa", "quillmere_app_script"}}));
  // Leaving "arguments" out is not the same as sending an empty object: r[0] lists the apps, while
  // r[1] is a protocol error.
  EXPECT_EQ(r[1]["rpcError"]["code"], -32602);

  EXPECT_EQ(r[2]["isError"], false) << r[2].dump();
  EXPECT_EQ(r[2]["structuredContent"]["stdout"], "painted\n");
  EXPECT_EQ(r[2]["structuredContent"]["exitCode"], 0);
  // 24 characters reach just into the second key, which shows that the text is compact JSON with
  // its keys in sorted order.
  EXPECT_EQ(r[2]["content"][0]["text"].get<std::string>().substr(0, 24), R"({"app":"painter","durati)");
  // The template reached pwsh in the project folder; its files are gone.
  std::string received = read_text(project / "received.ps1");
  EXPECT_NE(received.find("GetActiveObject('Painter.Application')"), std::string::npos);
  // The agent's script must arrive unchanged, alone inside the template's script block.
  EXPECT_NE(received.find("\n& {\n" + script + "\n}\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));

  EXPECT_EQ(r[3]["isError"], true);  // a script that failed is an outcome marked as an error
  EXPECT_EQ(r[3]["structuredContent"]["exitCode"], 2);
  EXPECT_EQ(r[4]["structuredContent"], (ojson{{"code", "unknown-app"},
                                              {"message", "No scriptable application \"nope\". Call quillmere_list_apps first."}}));
  // Painter is a "com" app and this tool serves "mcp" ones, so the call is refused with the name
  // of the right tool.
  EXPECT_EQ(r[5]["structuredContent"]["code"], "wrong-driver");
  EXPECT_EQ(r[5]["structuredContent"]["message"], "Painter is driven with quillmere_app_script (its com automation).");
  // A call without a tool is malformed, so it fails as a protocol error and not as a tool result
  // like the wrong driver above.
  EXPECT_EQ(r[6]["rpcError"]["code"], -32602);
  EXPECT_NE(r[6]["rpcError"]["message"].get<std::string>().find("Expected the tool to run."), std::string::npos);
  // timeoutSeconds 0 runs with 5 s; a stopped script is an outcome marked as an error.
  const ojson& timed = r[7]["structuredContent"];
  EXPECT_EQ(r[7]["isError"], true) << r[7].dump();
  EXPECT_EQ(timed["stopped"], "timed-out");
  EXPECT_EQ(timed["timedOut"], true);
  EXPECT_EQ(timed["exitCode"], nullptr);
  EXPECT_EQ(timed["stdout"], "started\n");
  EXPECT_EQ(timed["message"],
            "Painter did not finish within 5 s although it showed no dialog and kept responding, so the operation is "
            "blocked inside the application (for example, Office without a valid license cannot save) or needs a "
            "larger timeoutSeconds. Tell the user what you were doing when it stopped.");
  // The limit is 5000 ms; the 100 ms below it are slack for timing.
  EXPECT_GE(timed["durationMs"].get<int64_t>(), 4900);
  // This needs a machine with no other pwsh in the system folders that follow bin in PATH.
  EXPECT_EQ(r[9]["isError"], true);
  EXPECT_EQ(r[9]["structuredContent"],
            (ojson{{"code", "script-failed"},
                   {"message", "PowerShell (pwsh) is not installed, so Quillmere cannot run application scripts."}}));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qm::test
