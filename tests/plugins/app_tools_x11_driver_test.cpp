// The app tools end to end under Xvfb: an agent in a driver terminal runs a
// script while its app (zenity) waits in a dialog; the script is stopped with
// the dialog's words, the app's window is announced to the page, and the next
// request is refused while the app still does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/base64.h"
#include "platform/process.h"
#include "support/driver_client.h"
#include "plugins/agent_terminal.h"
#include "support/test_support.h"
#include "plugins/openbox_session.h"

extern char** environ;

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool zenity_window_shown() {
  return command_output("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null").find("0x") != std::string::npos;
}

TEST(AppToolsX11Driver, ScriptStoppedByTheAppsDialogAnnouncesItsWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const std::string node_dir = QUILLMERE_NODE_DIR;
  ASSERT_TRUE(test::node_sdk_in(node_dir));
  pid_t wm = start_openbox();
  ASSERT_GT(wm, 0) << "openbox did not start managing windows";
  // A window manager that is still starting can lose a window mapped
  // meanwhile: start the app again until its window is managed.
  std::optional<ChildProcess> zenity;
  for (int attempt = 0; attempt < 5 && !zenity; ++attempt) {
    auto started = spawn_process(
        ProcessSpec{"/usr/bin/zenity", {"--question", "--title=Save changes", "--text=Replace the file?"}},
        SpawnOptions{ChildInput::DevNull, ChildOutput::DevNull});
    ASSERT_TRUE(started);
    if (wait_until(zenity_window_shown, 4s)) {
      zenity.emplace(std::move(*started));
    } else {
      (void)started->kill(0ms, SIGKILL);
      (void)started->wait();
    }
  }
  ASSERT_TRUE(zenity) << "zenity's window was never managed";

  DriverSandbox sandbox;
  fs::path plugins = connect_agents(sandbox);
  fs::path bin = sandbox.root / "bin", data = sandbox.root / "data", tmp = sandbox.root / "tmp";
  fs::path project = sandbox.root / "project";
  for (const auto& p : {bin, project, tmp, data / "applications"}) fs::create_directories(p);
  fs::copy_file(std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_pwsh.sh", bin / "pwsh");
  write_text(data / "applications/zenity.desktop",
             "[Desktop Entry]\nType=Application\nName=Zenity\nExec=zenity\nX-Quillmere-ProgId=Zenity.Application\n");
  auto [agent, bridge] = test::install_fake_sdk_agent(sandbox, std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_app_agent.mjs");
  ojson steps = ojson::array({
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "zenity"}, {"script", "#fake:sleep 60"}}}},
      {{"write", (project / "pwsh-hang").string()}},
      {{"tool", "quillmere_app_script"}, {"arguments", {{"app", "zenity"}, {"script", "#fake:exit 0"}}}},
  });
  DriverClient d(sandbox.options({{"XDG_DATA_HOME", data.string()},
                                  {"XDG_DATA_DIRS", (sandbox.root / "none").string()},
                                  {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                  {"TMPDIR", tmp.string()}}));
  std::string command = "node '" + agent.string() + "' '" + node_dir + "' '" + bridge + "' " +
                        base64_encode(steps.dump()) + "; sleep 30";
  ASSERT_TRUE(start_agent_terminal(d, project, command));
  auto prompt = d.wait_event("plugin-file-permission", 40s);
  ASSERT_TRUE(prompt) << d.stderr_text();
  std::string id = (*prompt)["payload"]["requestId"];
  EXPECT_EQ((*prompt)["payload"]["subject"], "app:zenity");
  EXPECT_EQ(d.call("plugin_file_request_seen", {{"requestId", id}})["ok"], nullptr);
  ASSERT_TRUE(d.call("plugin_file_consent_reply", {{"requestId", id}, {"decision", "session"}}).contains("ok"));

  ojson seen;
  ASSERT_TRUE(test::wait_agent_report(d, "term-1", 60s, &seen)) << d.stderr_text();
  ASSERT_FALSE(seen.contains("failure")) << seen["failure"];
  const ojson& r = seen["results"];
  ASSERT_EQ(r.size(), 3u);
  // The words come from the accessibility bus when the session has one.
  std::string words = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? "Save changes: Replace the file? [No] [Yes]" : "Save changes";
  EXPECT_EQ(r[0]["isError"], true);
  EXPECT_EQ(r[0]["structuredContent"]["stopped"], "app-dialog");
  EXPECT_EQ(r[0]["structuredContent"]["message"],
            "Zenity is showing a dialog and waits for an answer: \u201c" + words +
                "\u201d. Nothing was dismissed and Zenity was left open. Tell the user; they can answer it in Zenity "
                "(shown beside the terminal), then retry.");
  EXPECT_EQ(r[2]["structuredContent"]["code"], "app-dialog");
  EXPECT_NE(r[2]["structuredContent"]["message"].get<std::string>().find(words), std::string::npos);
  // Each stop announced the app's window to the page.
  size_t announced = 0;
  for (const auto& line : d.lines()) {
    if (line.value("event", "") != "app-window-open") continue;
    ++announced;
    const ojson& p = line["payload"];
    EXPECT_EQ(p["terminal"], "term-1");
    EXPECT_EQ(p["app"], "zenity");
    EXPECT_EQ(p["name"], "Zenity");
    EXPECT_EQ(p["title"], "Save changes");
    EXPECT_FALSE(p["hwnd"].get<std::string>().empty());
  }
  EXPECT_EQ(announced, 2u);
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(zenity->try_wait().value_or(std::nullopt), std::nullopt);  // left open
  EXPECT_EQ(d.call("pty_kill", {{"sessionId", "term-1"}})["ok"], nullptr);
  (void)zenity->kill(0ms, SIGKILL);
  (void)zenity->wait();
  EXPECT_EQ(d.finish(), 0);
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
}

}  // namespace
}  // namespace qm::test
