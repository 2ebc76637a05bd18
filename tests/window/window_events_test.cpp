// Window events through the headless host: the main window's close waits for
// docked windows, its end stops the terminals, drops reach the page.
#include <gtest/gtest.h>

#include <atomic>

#include "app/app_window_services.h"
#include "app/window_event_handler.h"
#include "desktop_test_app.h"

namespace qm::test {
namespace {
using namespace std::chrono_literals;

fw::Builder& with_handler(fw::Builder& b) {
  return b.on_window_event([](fw::App& app, const fw::WindowEvent& e) { app::handle_window_event(app, e); });
}

TEST(WindowEvents, CloseBlockedOnceWhileDockedWindowsCannotBeGivenBack) {
  // The dock registry hands its windows over only once: the first close finds
  // one that cannot go back, a later close finds nothing left.
  std::atomic<int> closes{0}, stops{0};
  app::AppWindowServices services;
  services.close_dock_registry = [&](const fw::App&) -> std::optional<std::string> {
    return closes++ == 0 ? std::optional<std::string>("Editor (pid 4242)") : std::nullopt;
  };
  services.stop_all_sessions = [&](const fw::App&) { ++stops; };
  app::set_app_window_services(services);
  DesktopTestApp t({"main", "detached-doc"}, [](fw::Builder& b) { with_handler(b); });

  t.on_main([&] { t.app().close_window("detached-doc"); });  // other windows close without asking
  EXPECT_EQ(closes.load(), 0);
  EXPECT_FALSE(t.app().has_window("detached-doc"));

  t.on_main([&] { t.app().close_window("main"); });
  EXPECT_TRUE(t.app().has_window("main"));
  EXPECT_EQ(stops.load(), 0);
  t.on_main([&] { t.app().close_window("main"); });
  EXPECT_FALSE(t.app().has_window("main"));
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_FALSE(t.wait_exit(0ms));  // no update waits: the framework decides what ends the program
  app::set_app_window_services({});
}

TEST(WindowEvents, MainGoneWithAReadyUpdateExits) {
  app::AppWindowServices services;
  services.is_update_ready = [] { return true; };
  app::set_app_window_services(services);
  DesktopTestApp t({"main", "detached-doc"}, [](fw::Builder& b) { with_handler(b); });
  t.on_main([&] { t.app().close_window("detached-doc"); });
  EXPECT_FALSE(t.wait_exit(0ms));
  t.on_main([&] { t.app().close_window("main"); });
  EXPECT_EQ(t.wait_exit(5s), 0);
  app::set_app_window_services({});
}

TEST(WindowEvents, DropsReachThePageWithValidPathsOnly) {
  app::set_app_window_services({});
  DesktopTestApp t({"main"});
  auto drop = [&](std::vector<std::string> paths) {
    t.on_main([&] {
      app::handle_window_event(t.app(), {.kind = fw::WindowEventKind::DragDrop, .label = "main", .paths = paths});
    });
  };
  drop({"/home/u/ok.txt", std::string("/home/u/bad\xff.txt"), "/home/u/caf\xc3\xa9.md"});
  drop({std::string("/only/\xc0\xaf")});
  drop({});
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "os-file-drop");
  EXPECT_EQ(events[0].window, "*");
  EXPECT_EQ(events[0].payload, fw::json({"/home/u/ok.txt", "/home/u/caf\xc3\xa9.md"}));
}

TEST(WindowEvents, StrictUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"", true}, {"plain", true}, {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
           {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
           {"\xf4\x90\x80\x80", false},   // past U+10FFFF
           {"\xc0\xaf", false},           // overlong "/"
           {"\xe0\x80\xaf", false},       // overlong
           {"\xed\xa0\x80", false},       // surrogate
           {"\xc3", false},               // cut short
           {"\xe2\x82", false},           // cut short
           {"a\x80", false},              // stray continuation
           {"\xff", false},
       })
    EXPECT_EQ(app::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qm::test
