// The app tools across their sessions and cancellation, end to end: an agent
// in a driver terminal reaches an app's own MCP server (the SDK's stdio
// server) and a fake pwsh, gives up calls by "notifications/cancelled" and by
// closing its connection, and its terminal's end ends the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/paths.h"
#include "support/driver_client.h"
#include "plugins/agent_terminal.h"
#include "support/process_checks.h"
#include "support/test_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A live process that has not ended (zombies count as gone).
bool cancel_test_process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The pids a fake pwsh noted with "#fake:hold" (itself, then its sleeper).
std::vector<pid_t> held_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<ojson> server_messages(const fs::path& log) {
  std::vector<ojson> messages;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = ojson::parse(line, nullptr, false); !parsed.is_discarded()) messages.push_back(parsed);
  return messages;
}

// The ids of the server's "slow" calls and the ids it was told were cancelled.
std::pair<std::vector<ojson>, std::vector<ojson>> slow_and_cancelled(const fs::path& log) {
  std::vector<ojson> slow, cancelled;
  for (const auto& m : server_messages(log)) {
    if (m.value("method", "") == "tools/call" && m["params"].value("name", "") == "slow") slow.push_back(m["id"]);
    if (m.value("method", "") == "notifications/cancelled") {
      EXPECT_EQ(m["params"]["reason"], "Cancelled by the agent");
      cancelled.push_back(m["params"]["requestId"]);
    }
  }
  return {slow, cancelled};
}

// Below `root`: "bin" with the fake pwsh, Painter (a scripted app) and
// sketch-mcp, which runs `before` and then the SDK's stdio server logging to
// "server.log"; Painter's desktop entry in "data"; "plugins.json" with Sketch;
// empty "project" and "tmp" folders.
void write_painter_and_sketch(const fs::path& root, const std::string& before) {
  const std::string tests_dir = QUILLMERE_PLUGINS_TEST_DIR;
  fs::path bin = root / "bin", data = root / "data";
  for (const auto& dir : {bin, root / "project", root / "tmp", data / "applications"}) fs::create_directories(dir);
  fs::copy_file(tests_dir + "/fake_pwsh.sh", bin / "pwsh");
  write_text(bin / "painter", "#!/bin/sh\nexit 0\n");
  write_text(bin / "sketch-mcp", "#!/bin/sh\n" + before + "exec node '" + tests_dir + "/app_mcp_server.mjs' \"$@\"\n");
  for (const char* name : {"painter", "sketch-mcp"}) ::chmod((bin / name).c_str(), 0755);
  write_text(data / "applications/painter.desktop",
             "[Desktop Entry]\nType=Application\nName=Painter\nExec=painter\nX-Quillmere-ProgId=Painter.Application\n");
  ojson manifest = {{"plugins",
                     {{{"id", "sketch"},
                       {"name", "Sketch"},
                       {"localApp", true},
                       {"mcp", "sketch-mcp " + std::string(QUILLMERE_NODE_DIR) + " " + (root / "server.log").string()}}}}};
  write_text(root / "plugins.json", manifest.dump());
}

// The driver's options for such a sandbox: its apps, fake pwsh and plugins.
DriverClient::Options painter_and_sketch_options(const DriverSandbox& sandbox) {
  return sandbox.options({{"XDG_DATA_HOME", (sandbox.root / "data").string()},
                          {"XDG_DATA_DIRS", (sandbox.root / "none").string()},
                          {"PATH", (sandbox.root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
                          {"TMPDIR", (sandbox.root / "tmp").string()},
                          {"DISPLAY", std::nullopt},
                          {"QUILLMERE_TEST_PLUGINS", (sandbox.root / "plugins.json").string()}});
}

// The terminal command of the fake SDK agent taking these steps, then staying a minute.
std::string app_agent_command(const DriverSandbox& sandbox, const ojson& steps) {
  auto [agent, bridge] =
      test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_app_agent.mjs");
  return "node '" + agent.string() + "' '" + QUILLMERE_NODE_DIR + "' '" + bridge + "' " + base64_encode(steps.dump()) +
         "; sleep 60";
}

TEST(AppToolsCancelDriver, AppServerAndScriptsEndWithTheAgentsRequestsAndItsTerminal) {
  ASSERT_TRUE(test::node_sdk_in(QUILLMERE_NODE_DIR));
  DriverSandbox sandbox;
  // Painter's scripts are already allowed; Sketch is asked for.
  fs::path plugins = connect_agents(sandbox, {{"app_grants", ojson::array({{{"app", "painter"}, {"projectId", "proj"}}})}});
  fs::path tmp = sandbox.root / "tmp", project = sandbox.root / "project", log = sandbox.root / "server.log";
  write_painter_and_sketch(sandbox.root.path(), "");

  auto slow = [](int ms) { return ojson{{"app", "sketch"}, {"tool", "slow"}, {"arguments", {{"ms", ms}, {"text", "late"}}}}; };
  // Waits until the server got this many "slow" calls, or the fake pwsh noted its pids.
  auto slow_calls = [&](int times) {
    return ojson{{"file", log.string()}, {"contains", R"("name":"slow")"}, {"times", times}};
  };
  auto held = [&](const char* file) { return ojson{{"file", (project / file).string()}}; };
  ojson steps = ojson::array({
      {{"tool", "quillmere_app_tools"}, {"arguments", {{"app", "sketch"}}}},
      {{"tool", "quillmere_app_call"}, {"arguments", {{"app", "sketch"}, {"tool", "echo"}, {"arguments", {{"text", "hi"}}}}}},
      {{"tool", "quillmere_app_call"}, {"arguments", {{"app", "sketch"}, {"tool", "family"}}}},
      {{"tool", "quillmere_app_call"}, {"arguments", slow(60000)}, {"cancelWhen", slow_calls(1)}},
      {{"tool", "quillmere_app_script"},
       {"arguments", {{"app", "painter"}, {"script", "#fake:echo started\n#fake:hold 60 held-1"}}},
       {"cancelWhen", held("held-1")}},
      // Then the agent goes away with a script and a call still running.
      {{"tool", "quillmere_app_script"},
       {"arguments", {{"app", "painter"}, {"script", "#fake:hold 60 held-2"}}},
       {"background", true}},
      {{"tool", "quillmere_app_call"}, {"arguments", slow(60000)}, {"background", true}},
      {{"exitWhen", {held("held-2"), slow_calls(2)}}},
  });
  DriverClient d(painter_and_sketch_options(sandbox));
  ASSERT_TRUE(start_agent_terminal(d, project, app_agent_command(sandbox, steps)));

  auto prompt = d.wait_event("plugin-file-permission", 40s);
  ASSERT_TRUE(prompt) << d.stderr_text() << agent_terminal_output(d);
  EXPECT_EQ((*prompt)["payload"]["subject"], "app:sketch");
  std::string request = (*prompt)["payload"]["requestId"];
  ASSERT_TRUE(d.call("plugin_file_consent_reply", {{"requestId", request}, {"decision", "always"}}).contains("ok"));

  ojson seen;
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  const ojson& r = seen["results"];
  ASSERT_GE(r.size(), 5u) << seen.dump();

  // The server's first line is the exact handshake; its tools and answers reach the agent.
  std::string first_line = read_text(log).substr(0, read_text(log).find('\n'));
  EXPECT_EQ(first_line, std::string(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)") +
                            R"("clientInfo":{"name":"Quillmere","version":")" + kVersion +
                            R"("},"protocolVersion":"2025-06-18"}})");
  ASSERT_EQ(r[0]["isError"], false) << r[0].dump();
  EXPECT_EQ(r[0]["structuredContent"]["app"], "sketch");
  EXPECT_EQ(r[0]["structuredContent"]["tools"].size(), 7u) << r[0].dump();
  EXPECT_EQ(r[1]["content"], (ojson::array({{{"type", "text"}, {"text", "hi"}}}))) << r[1].dump();
  ojson family = ojson::parse(r[2]["content"][0]["text"].get<std::string>());
  pid_t server = family["server"], grandchild = family["child"];
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/cwd"), project);

  // Cancelled by the agent: the server is told, the call ends early and the server stays.
  EXPECT_EQ(r[3]["structuredContent"],
            (ojson{{"code", "cancelled"}, {"message", "The request was cancelled."}})) << r[3].dump();
  EXPECT_LT(seen["elapsedMs"][3].get<int>(), 15000);
  // A cancelled script stops with the reason and takes its processes along.
  const ojson& script = r[4]["structuredContent"];
  EXPECT_EQ(r[4]["isError"], true) << r[4].dump();
  EXPECT_EQ(script["stopped"], "cancelled");
  EXPECT_EQ(script["message"], "The request was cancelled; the script was stopped.");
  EXPECT_EQ(script["exitCode"], nullptr);
  EXPECT_EQ(script["timedOut"], false);
  EXPECT_EQ(script["stdout"], "started\n");
  EXPECT_LT(seen["elapsedMs"][4].get<int>(), 15000);
  auto pids = held_pids(project / "held-1");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_FALSE(cancel_test_process_runs(pid)) << pid;

  // The agent left with a script and a call running: both are given up.
  ASSERT_TRUE(wait_until([&] {
    auto left = held_pids(project / "held-2");
    return left.size() == 2 && !cancel_test_process_runs(left[0]) && !cancel_test_process_runs(left[1]);
  }, 15s)) << read_text(project / "held-2");
  std::pair<std::vector<ojson>, std::vector<ojson>> calls;
  ASSERT_TRUE(wait_until([&] {
    calls = slow_and_cancelled(log);
    return calls.second.size() >= 2;
  }, 15s)) << read_text(log);
  EXPECT_EQ(calls.first, calls.second);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(tmp); }));  // the run's files go once its processes have

  // The server outlives its cancelled calls and the agent, not its terminal.
  EXPECT_TRUE(cancel_test_process_runs(server));
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  EXPECT_TRUE(wait_until([&] { return !cancel_test_process_runs(server) && !cancel_test_process_runs(grandchild); }, 10s));
  EXPECT_EQ(d.finish(), 0);
}

// Every way of leaving a process tree, through an app script and an app's
// MCP server: nothing the script left behind outlives it, and nothing the
// server left behind outlives its session, closed with the agent's terminal,
// nor the program, however it ends while a session is open.
TEST(AppToolsCancelDriver, NothingAnAppScriptOrServerStartedOutlivesItsJobOrTheProgram) {
  ASSERT_TRUE(test::node_sdk_in(QUILLMERE_NODE_DIR));
  std::vector<std::string> ends = {"the terminal's end"};
  ends.insert(ends.end(), kProgramEnds.begin(), kProgramEnds.end());
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(ends[i]);
    DriverSandbox sandbox;
    connect_agents(sandbox, {{"app_grants", ojson::array({{{"app", "painter"}, {"projectId", "proj"}},
                                                           {{"app", "sketch"}, {"projectId", "proj"}}})}});
    fs::path project = sandbox.root / "project";
    fs::path script_escapes = sandbox.root / "script-escapes", server_escapes = sandbox.root / "server-escapes";
    write_painter_and_sketch(sandbox.root.path(),
                             "'" + escapes_program() + "' '" + server_escapes.string() + "' || exit 1\n");
    ojson steps = ojson::array({
        {{"tool", "quillmere_app_script"},
         {"arguments", {{"app", "painter"},
                        {"script", "#fake:run '" + escapes_program() + "' '" + script_escapes.string() +
                                       "'\n#fake:echo done\n#fake:exit 0"}}}},
        {{"tool", "quillmere_app_call"}, {"arguments", {{"app", "sketch"}, {"tool", "echo"}, {"arguments", {{"text", "hi"}}}}}},
    });
    DriverClient d(painter_and_sketch_options(sandbox));
    ASSERT_TRUE(start_agent_terminal(d, project, app_agent_command(sandbox, steps)));
    ojson seen;
    ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
    ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
    ASSERT_EQ(seen["results"].size(), 2u) << seen.dump();
    EXPECT_EQ(seen["results"][0]["structuredContent"]["stdout"], "done\n") << seen.dump();
    EXPECT_EQ(seen["results"][1]["content"], (ojson::array({{{"type", "text"}, {"text", "hi"}}}))) << seen.dump();
    expect_escapes_end(script_escapes, "the script");
    if (ends[i] == "the terminal's end") {
      EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
      expect_escapes_end(server_escapes, "the session");
      EXPECT_EQ(d.finish(), 0);
      continue;
    }
    end_program(d, ends[i]);
    expect_escapes_end(server_escapes, "the program's end (" + ends[i] + ")");
  }
}

}  // namespace
}  // namespace qm::test
