// App windows and dialogs on a private Xvfb display with openbox and a
// session bus: modal owners, dialog words through the accessibility bus,
// hangs found by pings, handles resolved to the app's windows, and a script
// stopped because its app waits in a dialog.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/atspi_texts.h"
#include "platform/process.h"
#include "platform/x11_dialogs.h"
#include "platform/x11_windows.h"
#include "plugins/apps/app_tools.h"
#include "plugins/apps/app_windows.h"
#include "plugins/apps/docking.h"
#include "plugins/file_access/file_access_state.h"
#include "plugins/apps/script_driver.h"
#include "support/test_support.h"
#include "plugins/openbox_session.h"

extern char** environ;

namespace qm::plugins {
using fw::sorted_json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixture = QUILLMERE_X11_FIXTURE;

class AppToolsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = qm::test::window_test_missing({"openbox", "zenity"})) GTEST_SKIP() << *missing;
    wm_ = qm::test::start_openbox();
    ASSERT_GT(wm_, 0) << "openbox did not start managing windows";
  }
  void TearDown() override {
    for (auto& c : children_) {
      ::kill(c.pid(), SIGCONT);
      (void)c.kill(0ms, SIGKILL);
      (void)c.wait();
    }
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }
  ChildProcess& start(const std::string& program, std::vector<std::string> args) {
    auto child = spawn_process(ProcessSpec{program, std::move(args)}, SpawnOptions{ChildInput::DevNull, ChildOutput::Pipe, true});
    EXPECT_TRUE(child) << program;
    children_.push_back(std::move(*child));
    return children_.back();
  }
  // The fixture's window ids by name ("main", "child", "dialog").
  std::map<std::string, uint64_t> start_fixture(const std::string& mode) {
    ChildProcess& c = start(kFixture, {mode});
    std::istringstream words(test::read_line_within(c.stdout_fd().get(), 10s).value_or(""));
    std::map<std::string, uint64_t> ids;
    std::string name;
    uint64_t id;
    while (words >> name >> id) ids[name] = id;
    EXPECT_TRUE(ids.count("main")) << "the fixture did not start";
    return ids;
  }
  pid_t wm_ = -1;
  std::vector<ChildProcess> children_;
};

// What the display shows, for a failed wait on windows.
std::string describe_windows() {
  std::string text;
  auto all = platform::x11_client_windows();
  std::vector<uint64_t> wids;
  for (auto& w : all) wids.push_back(w.id);
  auto facts = platform::x11_dialog_facts(wids);
  for (size_t i = 0; i < all.size(); ++i)
    text += std::to_string(all[i].id) + " " + all[i].title + " vis " + std::to_string(all[i].visible) + " owner " +
            std::to_string(all[i].owner.value_or(0)) + " pid " + std::to_string(all[i].pid.value_or(0)) + " modal " +
            std::to_string(facts[i].modal) + " dlg " + std::to_string(facts[i].dialog_type) + "\n";
  text += "fixture pids:";
  for (auto pid : app_process_ids(kFixture)) text += " " + std::to_string(pid);
  return text;
}

TEST_F(AppToolsX11, ModalDialogOwnedByTheMainWindow) {
  auto ids = start_fixture("modal");
  ASSERT_TRUE(test::wait_until([&] { return find_app_main_window(kFixture).has_value(); }, 10s)) << describe_windows();
  auto main_window = find_app_main_window(kFixture);
  EXPECT_EQ(main_window->hwnd, std::to_string(ids["main"]));  // the dialog has an owner: never the main window
  EXPECT_EQ(main_window->title, "Fixture Main");
  auto pids = app_process_ids(kFixture);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(find_process_windows(pids), std::vector<uint64_t>{ids["main"]});
  // The modal transient disables its owner, so it is the dialog; the fixture
  // speaks no accessibility, so its title is all there is to read.
  ASSERT_TRUE(test::wait_until([&] { return watch_app_dialogs(pids).dialog.has_value(); }, 10s))
      << describe_windows();
  EXPECT_EQ(watch_app_dialogs(pids).dialog, "Fixture Question");
  EXPECT_FALSE(watch_app_dialogs({}).dialog);

  // Handles: a child control resolves to its top-level window, the dialog
  // (owned) and other programs' windows to nothing.
  EXPECT_EQ(resolve_app_window(kFixture, std::to_string(ids["child"]))->hwnd, std::to_string(ids["main"]));
  EXPECT_FALSE(resolve_app_window(kFixture, std::to_string(ids["dialog"])));
  EXPECT_FALSE(resolve_app_window("/usr/bin/xlogo", std::to_string(ids["main"])));
  EXPECT_FALSE(resolve_app_window(kFixture, "main"));
  EXPECT_FALSE(resolve_app_window(kFixture, "-" + std::to_string(ids["main"])));
  // Announcing: the named window when it is the app's, else nothing; without
  // a handle, the app's main window.
  auto scope = std::make_shared<RegisteredScope>();
  scope->session_id = "term-1";
  App app{"fixture", "Fixture", "Fixture.Application", kFixture, std::nullopt};
  std::vector<sorted_json> delivered;
  PromptDeliverer deliver = [&](sorted_json prompt) { delivered.push_back(std::move(prompt)); };
  announce_app_window(app, scope, deliver, std::to_string(ids["child"]));
  announce_app_window(app, scope, deliver, "12");
  announce_app_window(app, scope, deliver, std::nullopt);
  sorted_json event = {{"appWindow",
                  {{"terminal", "term-1"}, {"app", "fixture"}, {"name", "Fixture"}, {"hwnd", std::to_string(ids["main"])},
                   {"title", "Fixture Main"}}}};
  EXPECT_EQ(delivered, (std::vector<sorted_json>{event, event}));
  // Docked windows keep an owner of ours and still count.
  const auto dialog = static_cast<WindowHandle>(ids["dialog"]);
  ASSERT_EQ(dock_app_window(dialog, static_cast<WindowHandle>(ids["main"]), "pane-1", 0, 0, 200, 100, true), true);
  EXPECT_EQ(resolve_app_window(kFixture, std::to_string(ids["dialog"]))->title, "Fixture Question");
  EXPECT_TRUE(release_app_window(dialog, "pane-1"));
}

TEST_F(AppToolsX11, StoppedAppIsHungAfterFiveSecondsOfUnansweredPings) {
  auto ids = start_fixture("main");
  ASSERT_TRUE(test::wait_until([&] { return find_app_main_window(kFixture).has_value(); }, 10s)) << describe_windows();
  platform::XWindowId main_window = ids["main"];
  EXPECT_TRUE(platform::x11_ping_answered(main_window, 2s));
  EXPECT_FALSE(platform::x11_window_hung(main_window));
  ::kill(children_.back().pid(), SIGSTOP);
  auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::x11_ping_answered(main_window, 300ms));
  ASSERT_TRUE(test::wait_until([&] { return watch_app_dialogs(app_process_ids(kFixture)).hung; }, 12s));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 4900ms);
  ::kill(children_.back().pid(), SIGCONT);
  EXPECT_TRUE(platform::x11_ping_answered(main_window, 2s));
  EXPECT_FALSE(platform::x11_window_hung(main_window));
  // Windows that take no pings are never hung.
  ChildProcess& logo = start("/usr/bin/xlogo", {});
  (void)logo;
  ASSERT_TRUE(test::wait_until([&] { return find_app_main_window("/usr/bin/xlogo").has_value(); }, 10s));
  auto logo_window = find_app_main_window("/usr/bin/xlogo");
  uint64_t logo_id = std::stoull(logo_window->hwnd);
  EXPECT_FALSE(platform::x11_ping_answered(logo_id, 200ms));
  EXPECT_FALSE(platform::x11_window_hung(logo_id, 0ms));
}

TEST_F(AppToolsX11, ScriptStopsWhileTheAppWaitsInADialog) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "tmp");
  fs::copy_file(std::string(QUILLMERE_PLUGINS_TEST_DIR) + "/fake_pwsh.sh", dir / "bin/pwsh");
  test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
  // A window manager that is still starting can lose a window mapped
  // meanwhile: start the app again until its window is managed.
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    start("/usr/bin/zenity", {"--question", "--title=Save changes", "--text=Replace the file?"});
    shown = test::wait_until([] { return find_app_main_window("/usr/bin/zenity").has_value(); }, 4s);
    if (!shown) {
      (void)children_.back().kill(0ms, SIGKILL);
      (void)children_.back().wait();
      children_.pop_back();
    }
  }
  ASSERT_TRUE(shown) << "zenity's window was never managed";
  // Dialog words come from the accessibility bus when the session has one.
  bool bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  std::string words = bus ? "Save changes: Replace the file? [No] [Yes]" : "Save changes";
  ASSERT_TRUE(test::wait_until([&] { return watch_app_dialogs(app_process_ids("/usr/bin/zenity")).dialog == words; }, 10s))
      << watch_app_dialogs(app_process_ids("/usr/bin/zenity")).dialog.value_or("(none)");

  App app{"zenity", "Zenity", "Zenity.Application", "/usr/bin/zenity", std::nullopt};
  auto started = ScriptClock::now();
  auto ran = run_app_script(app, "#fake:echo asking\n#fake:sleep 60", dir.path(), 60s, started);
  ASSERT_TRUE(std::holds_alternative<sorted_json>(ran)) << std::get<std::string>(ran);
  sorted_json out = std::get<sorted_json>(ran);
  auto took = ScriptClock::now() - started;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(out["stopped"], "app-dialog");
  EXPECT_EQ(out["exitCode"], nullptr);
  EXPECT_EQ(out["timedOut"], false);
  EXPECT_EQ(out["message"], stop_message({ScriptStop::Kind::Dialog, false, words}, "Zenity", 60));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // The app and its dialog were left alone; the next request is refused until it answers.
  EXPECT_TRUE(find_app_main_window("/usr/bin/zenity").has_value());
  EXPECT_TRUE(app_unfinished("zenity"));
  // Its probe does not come back while the dialog waits (pwsh stands in
  // blocked on the app): the request is refused and the window shown.
  test::write_text(dir / "pwsh-hang", "");
  std::optional<std::string> announced;
  auto refused = run_app_script_checked(app, dir.path(), [&](const auto& hwnd) { announced = hwnd.value_or("main"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second, "app-dialog");
  EXPECT_EQ(refused->first, stop_message({ScriptStop::Kind::Dialog, false, words}, "Zenity", 8));
  EXPECT_EQ(announced, "main");
  mark_app_unfinished("zenity", false);
}

}  // namespace
}  // namespace qm::plugins
