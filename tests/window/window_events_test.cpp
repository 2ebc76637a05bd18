// Window events through the headless host: the main window's close waits for
// docked windows, its end stops the terminals, drops reach the page.
#include <gtest/gtest.h>

#include <atomic>

#include "framework/module.h"
#include "shell/window_event_handler.h"
#include "desktop_test_app.h"

namespace qm::test {
namespace {
using namespace std::chrono_literals;

void install_only(fw::Module m) {
  fw::install_modules(std::make_shared<const fw::ModuleList>(fw::ModuleList{std::move(m)}));
}

fw::Builder& with_handler(fw::Builder& b) {
  return b.on_window_event([](fw::App& app, const fw::WindowEvent& e) { shell::handle_window_event(app, e); });
}

TEST(WindowEvents, CloseBlockedOnceWhileDockedWindowsCannotBeGivenBack) {
  // The dock registry hands its windows over only once: the first close finds
  // one that cannot go back, a later close finds nothing left.
  std::atomic<int> closes{0}, stops{0};
  install_only({.name = "test",
                .on_close_main_requested = [&](const fw::App&) -> std::optional<std::string> {
                  return closes++ == 0 ? std::optional<std::string>("Editor (pid 4242)") : std::nullopt;
                },
                .on_stop_sessions = [&](const fw::App&) { ++stops; }});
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
  fw::install_modules(nullptr);
}

TEST(WindowEvents, MainGoneWithAReadyUpdateExits) {
  install_only({.name = "test", .exit_after_main_closed = [] { return true; }});
  DesktopTestApp t({"main", "detached-doc"}, [](fw::Builder& b) { with_handler(b); });
  t.on_main([&] { t.app().close_window("detached-doc"); });
  EXPECT_FALSE(t.wait_exit(0ms));
  t.on_main([&] { t.app().close_window("main"); });
  EXPECT_EQ(t.wait_exit(5s), 0);
  fw::install_modules(nullptr);
}

TEST(WindowEvents, DropsReachThePageWithValidPathsOnly) {
  fw::install_modules(nullptr);
  DesktopTestApp t({"main"});
  auto drop = [&](std::vector<std::string> paths) {
    t.on_main([&] {
      shell::handle_window_event(t.app(), {.kind = fw::WindowEventKind::DragDrop, .label = "main", .paths = paths});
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

}  // namespace
}  // namespace qm::test
