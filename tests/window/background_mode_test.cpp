// Background mode with a host whose windows, tray and failures the test
// controls: the order windows hide and come back, failures undoing what was
// done, and the tray quit with and without the page's acknowledgement.
#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <ctime>
#include <mutex>

#include "framework/module.h"
#include "shell/background_mode.h"
#include "shell/window_event_handler.h"
#include "debug/watchdog_state.h"
#include "desktop_test_app.h"
#include "support/test_support.h"

namespace qm::test {
namespace {
using namespace std::chrono_literals;

// The modules and the fallback options belong to the process, and the recorders below refer to a
// record local to one test. They must not stay installed when the next test begins.
void reset_quit() {
  fw::install_modules(nullptr);
  shell::set_quit_fallback_options({});
}

// Runs each test against a fresh app whose host writes down what is done to windows and tray. Call
// start before the other helpers, since they use the app it makes. The background state, the quit
// state and the watchdog times outlive the app, so SetUp and TearDown have to restore what they
// can.
class Background : public ::testing::Test {
 protected:
  void SetUp() override { reset_quit(); }
  void TearDown() override {
    // Background state is process-wide: leave it as the next test expects it.
    if (t && !t->wait_exit(std::chrono::milliseconds(0))) t->on_main([&] { shell::leave_background_mode(t->app()); });
    t.reset();
    // This is the call by which a page acknowledges a quit, so a fallback that a test left waiting
    // stands down.
    shell::app_background_quit_started();
    reset_quit();
  }
  void start(std::vector<std::string> windows) { t = std::make_unique<DesktopTestApp>(std::move(windows)); }
  // Copies the list on the main thread, where the host is used, so the test does not read it while
  // it changes.
  std::vector<std::string> ops() {
    return t->on_main_value<std::vector<std::string>>([&] { return t->host().ops; });
  }
  void clear_ops() {
    t->on_main([&] { t->host().ops.clear(); });
  }
  // The result is written through a reference into this frame, so on_main has to finish the call
  // before it returns.
  Status enter(const std::string& window = "main") {
    Status s;
    t->on_main([&] { s = shell::enter_background_mode(t->app(), window); });
    return s;
  }
  void leave() {
    t->on_main([&] { shell::leave_background_mode(t->app()); });
  }
  std::unique_ptr<DesktopTestApp> t;
};

TEST_F(Background, OnlyTheMainWindowMayEnter) {
  start({"main", "detached-doc"});
  auto s = enter("detached-doc");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Only the main window can move Quillmere to the background");
  // The refusal comes before anything is touched: no tray was made and no window hidden.
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(shell::background_active());
}

TEST_F(Background, HidesMainFirstAndRestoresInTheSameOrder) {
  // "main" stands third on purpose, to show that it is moved to the front while the detached
  // windows keep their order.
  start({"detached-a", "detached-b", "main", "detached-hidden"});
  // A window that was already hidden must not be listed, or leaving background mode would show
  // something the user had not had open.
  t->on_main([&] { t->host().visible["detached-hidden"] = false; });
  // An old value, so the range check further down can pass only if leaving writes a new one.
  debug::watchdog_state().last_heartbeat = 1;
  ASSERT_TRUE(enter());
  EXPECT_TRUE(shell::background_active());
  EXPECT_TRUE(debug::watchdog_state().paused.load());
  EXPECT_EQ(shell::background_hidden_windows(), (std::vector<std::string>{"main", "detached-a", "detached-b"}));
  // The tray comes before the first hide, so there is a way back before any window disappears.
  EXPECT_EQ(ops(), (std::vector<std::string>{"tray+ background", "hide main", "hide detached-a", "hide detached-b"}));
  auto tray = t->on_main_value<fw::TrayConfig>([&] { return t->host().trays.at("background"); });
  EXPECT_EQ(tray.tooltip, "Quillmere: terminals running in the background");
  ASSERT_EQ(tray.menu.size(), 3u);
  EXPECT_EQ(std::pair(tray.menu[0].id, tray.menu[0].text), std::pair(std::string("background-open"), std::string("Open Quillmere")));
  EXPECT_TRUE(tray.menu[1].separator);
  EXPECT_EQ(std::pair(tray.menu[2].id, tray.menu[2].text), std::pair(std::string("background-quit"), std::string("Quit Quillmere")));
  // A left click is kept for bringing the windows back, so it must not open the menu.
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_FALSE(tray.icon_png.empty());

  // Entering again builds no second tray and lists nothing twice.
  clear_ops();
  ASSERT_TRUE(enter());
  EXPECT_TRUE(ops().empty());

  // The same clock the watchdog times use (time() may lag it by a tick).
  auto now_secs = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  int64_t before = now_secs();
  leave();
  // Main is shown first again, and the tray goes last, once all the windows are back.
  EXPECT_EQ(ops(), (std::vector<std::string>{"show main", "unminimize main", "show detached-a", "unminimize detached-a",
                                             "show detached-b", "unminimize detached-b", "tray- background"}));
  EXPECT_FALSE(t->on_main_value<bool>([&] { return t->host().visible.at("detached-hidden"); }));
  EXPECT_FALSE(shell::background_active());
  EXPECT_FALSE(debug::watchdog_state().paused.load());
  // Leaving sets the heartbeat ten seconds ahead of the clock. If before is 1000 and the clock
  // reads 1001 by the time of the check, the value must lie from 1010 to 1011. The last pong gets
  // the same value.
  EXPECT_GE(debug::watchdog_state().last_heartbeat.load(), before + 10);
  EXPECT_LE(debug::watchdog_state().last_heartbeat.load(), now_secs() + 10);
  EXPECT_EQ(debug::watchdog_state().last_pong.load(), debug::watchdog_state().last_heartbeat.load());
}

TEST_F(Background, LeavingInTheForegroundTouchesNothing) {
  start({"main"});
  // Two different values, so overwriting either one, or copying one to the other, would show.
  debug::watchdog_state().last_heartbeat = 5;
  debug::watchdog_state().last_pong = 6;
  leave();
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(debug::watchdog_state().last_heartbeat.load(), 5);
  EXPECT_EQ(debug::watchdog_state().last_pong.load(), 6);
}

TEST_F(Background, AWindowClosedMeanwhileIsSkipped) {
  start({"main", "detached-a", "detached-b"});
  ASSERT_TRUE(enter());
  // The window closes while it is on the hidden list. Leaving has to pass over its name and still
  // restore the windows after it.
  t->on_main([&] { t->app().close_window("detached-a"); });
  clear_ops();
  leave();
  EXPECT_EQ(ops(), (std::vector<std::string>{"show main", "unminimize main", "show detached-b", "unminimize detached-b",
                                             "tray- background"}));
}

TEST_F(Background, TrayFailureShowsMainAndAnswersItsText) {
  start({"main"});
  t->on_main([&] { t->host().tray_failure = "No system tray is available"; });
  auto s = enter();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No system tray is available");
  // No hide is listed, because the tray is tried first. Main is still shown and focused, so the
  // failure leaves the user with a window in front.
  EXPECT_EQ(ops(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_FALSE(shell::background_active());
  EXPECT_FALSE(debug::watchdog_state().paused.load());
}

TEST_F(Background, HideFailureRestoresWhatWasHidden) {
  start({"main", "detached-a", "detached-b"});
  t->on_main([&] { t->host().failing_hide = {"detached-b"}; });
  auto s = enter();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "cannot hide detached-b");
  // The host does not list the hide that failed. The windows hidden before it come back in order
  // and the tray is removed, as in a normal leave; then main is shown once more and focused.
  EXPECT_EQ(ops(), (std::vector<std::string>{"tray+ background", "hide main", "hide detached-a", "show main",
                                             "unminimize main", "show detached-a", "unminimize detached-a",
                                             "tray- background", "show main", "unminimize main", "focus main"}));
  EXPECT_FALSE(shell::background_active());
  EXPECT_FALSE(debug::watchdog_state().paused.load());
}

TEST_F(Background, FocusOfMainAndASecondLaunchBringEverythingBack) {
  start({"main", "detached-a"});
  ASSERT_TRUE(enter());
  // Focus on a detached window is not a return to the program; only the same event for main ends
  // background mode.
  t->on_main([&] { shell::handle_window_event(t->app(), {.kind = fw::WindowEventKind::Focused, .label = "detached-a"}); });
  EXPECT_TRUE(shell::background_active());
  t->on_main([&] { shell::handle_window_event(t->app(), {.kind = fw::WindowEventKind::Focused, .label = "main"}); });
  EXPECT_FALSE(shell::background_active());

  ASSERT_TRUE(enter());
  clear_ops();
  t->on_main([&] { shell::show_main_window(t->app()); });  // what a second launch does
  // The first five steps are the leave, the last three bring main to the front. Main is therefore
  // shown twice, which is expected.
  EXPECT_EQ(ops(), (std::vector<std::string>{"show main", "unminimize main", "show detached-a",
                                             "unminimize detached-a", "tray- background", "show main",
                                             "unminimize main", "focus main"}));
}

// The quit: what the fallback did, in order, observed through the services.
struct QuitRecord {
  // Steps may be added on a thread other than the one the test reads them from, so both sides take
  // the lock and get returns a copy.
  std::mutex mutex;
  std::vector<std::string> steps;
  std::atomic<int> finished{-1};  // -1 running, 0 stood down, 1 shut down
  void add(std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Two modules take part in quitting; the options shorten the grace.
void install_quit_recorders(QuitRecord& record, std::chrono::milliseconds grace = 300ms) {
  fw::ModuleList modules;
  modules.push_back({.name = "terminals",
                     .on_save_sessions = [&](const fw::App&) -> Status {
                       record.add("snapshot");
                       return fail("snapshot failed");  // ignored
                     },
                     .on_stop_sessions = [&](const fw::App&) { record.add("stop"); },
                     .on_release = [&](const fw::App&) { record.add("release"); }});
  // Has no save or stop step, so those are passed over for it. With both modules the expected
  // order is "snapshot", "stop", "release", "close": step by step, and within a step in list
  // order.
  modules.push_back({.name = "apps", .on_release = [&](const fw::App&) { record.add("close"); }});
  fw::install_modules(std::make_shared<const fw::ModuleList>(std::move(modules)));
  // Turns the fallback's report into a number the test can poll: 1 if it shut the program down, 0
  // if it stood down.
  shell::set_quit_fallback_options({.grace = grace, .finished = [&](bool acted) { record.finished = acted ? 1 : 0; }});
}

TEST_F(Background, QuitAcknowledgedByThePageLeavesTheProgramRunning) {
  QuitRecord record;
  install_quit_recorders(record);
  start({"main"});
  // The page's part: on the event it acknowledges.
  t->app().listen("app-quit-requested", [](const fw::json&) { shell::app_background_quit_started(); });
  ASSERT_TRUE(enter());
  t->on_main([&] { shell::on_tray_menu_event(t->app(), "background-quit"); });
  // Background mode ended at once: the tray is gone before the page answered.
  EXPECT_FALSE(shell::background_active());
  EXPECT_FALSE(t->on_main_value<bool>([&] { return t->host().has_tray("background"); }));
  auto events = t->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].name, "app-quit-requested");
  EXPECT_EQ(events[0].payload, nullptr);
  // The fallback reports once it has seen the acknowledgement or the 300 ms grace is over; five
  // seconds leaves ample room for either.
  ASSERT_TRUE(wait_until([&] { return record.finished.load() != -1; }, 5s));
  EXPECT_EQ(record.finished.load(), 0);
  // Standing down means that no module was told to save, stop or release anything.
  EXPECT_TRUE(record.get().empty());
  EXPECT_FALSE(t->wait_exit(0ms));
}

TEST_F(Background, QuitWithoutAnAnswerShutsDownAfterTheGrace) {
  QuitRecord record;
  install_quit_recorders(record);
  start({"main"});
  // Taken before the request, so the time measured below cannot come out shorter than the grace
  // itself.
  auto began = std::chrono::steady_clock::now();
  t->on_main([&] { shell::request_quit(t->app()); });
  // The request returns at once and the waiting goes on elsewhere, so the quit is still pending
  // here. No listener was added, so nothing acknowledges it.
  EXPECT_TRUE(shell::quit_pending());
  auto code = t->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // "snapshot" reports a failure, yet the other steps follow: a failed save does not hold up the
  // shutdown.
  EXPECT_EQ(record.get(), (std::vector<std::string>{"snapshot", "stop", "release", "close"}));
  EXPECT_EQ(record.finished.load(), 1);
  EXPECT_FALSE(shell::quit_pending());
}

TEST_F(Background, QuitWithNoMainWindowDoesNotWait) {
  QuitRecord record;
  install_quit_recorders(record, 60s);  // the grace would time the test out if waited for
  start({"detached-a"});
  t->on_main([&] { shell::request_quit(t->app()); });
  // Ten seconds is far below the 60 s grace, so an exit within it proves that the grace was
  // skipped.
  auto code = t->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(record.get(), (std::vector<std::string>{"snapshot", "stop", "release", "close"}));
  // Without a main window there is no page to ask, so no quit event is sent.
  EXPECT_TRUE(t->events().empty());
}

TEST_F(Background, ReleaseAppResourcesRunsBothStepsInOrder) {
  QuitRecord record;
  install_quit_recorders(record);
  start({"main"});
  shell::release_app_resources(t->app());
  // Only the release step runs, for both modules in list order; saving and stopping belong to the
  // full quit.
  EXPECT_EQ(record.get(), (std::vector<std::string>{"release", "close"}));
}

TEST_F(Background, TrayIconLeftClickUpShowsTheWindows) {
  start({"main"});
  ASSERT_TRUE(enter());
  using K = fw::TrayIconEventKind;
  // Each of these misses in one respect: the button going down, the right button, a double click,
  // and a menu id that is not known. None may end background mode.
  t->on_main([&] {
    shell::on_tray_icon_event(t->app(), {.kind = K::Click, .button = fw::MouseButton::Left, .state = fw::ButtonState::Down});
    shell::on_tray_icon_event(t->app(), {.kind = K::Click, .button = fw::MouseButton::Right, .state = fw::ButtonState::Up});
    shell::on_tray_icon_event(t->app(), {.kind = K::DoubleClick, .button = fw::MouseButton::Left, .state = fw::ButtonState::Up});
    shell::on_tray_menu_event(t->app(), "something-else");
  });
  EXPECT_TRUE(shell::background_active());
  t->on_main([&] {
    // A single click, left button, on release: the one combination tried here that brings the
    // windows back.
    shell::on_tray_icon_event(t->app(), {.kind = K::Click, .button = fw::MouseButton::Left, .state = fw::ButtonState::Up});
  });
  EXPECT_FALSE(shell::background_active());
}

}  // namespace
}  // namespace qm::test
