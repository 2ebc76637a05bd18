/*
 * Sends events through the emit helpers and the terminal relay against a headless application,
 * then looks at what its windows received. The tests differ in the thread that emits, in whether
 * the main-thread handle is installed, and in which windows are open. Failures surface in
 * different ways: the broadcast helper returns nothing, the main-window helper may return an error
 * text or write to stderr, and the relay returns a result. The process-wide handle flag makes the
 * position of the first test matter.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/events/emit.h"
#include "common/events/terminal_event_relay.h"
#include "support/headless_app.h"
#include "framework/json.h"
#include "support/stderr_capture.h"

namespace qm::events {
using test::HeadlessApp;

// The installed-handle flag is process-wide and set once, so this test runs first.
TEST(EventHelpers, BeforeInstallItemsCarryTheirOwnHandleThenUseTheInstalledOne) {
  HeadlessApp h;
  ASSERT_FALSE(main_handle_installed());
  // A separate thread forces the path away from the main thread. Joining only proves that the call
  // returned, so the wait below is still needed for delivery.
  std::thread([&] { emit_safe(h.app(), "early", 1); }).join();
  ASSERT_TRUE(h.wait_events(1));

  h.on_main([&] {
    install_main_thread_handle(h.app());
    mark_main_handle_installed();
  });
  std::thread([&] { emit_safe(h.app(), "late", 2); }).join();
  ASSERT_TRUE(h.wait_events(2));
  auto ev = h.events();
  EXPECT_EQ(ev[0].name, "early");
  EXPECT_EQ(ev[1].name, "late");
  // "*" marks an event sent to all windows and not to a named one.
  EXPECT_EQ(ev[1].window, "*");
}

TEST(EventHelpers, OnTheMainThreadDeliveryHappensBeforeReturn) {
  HeadlessApp h;
  h.on_main([&] {
    install_main_thread_handle(h.app());
    size_t before = h.events().size();
    emit_safe(h.app(), "now", nullptr);
    // Counted inside the same main-thread task, so a delivery merely queued for a later turn of
    // the loop would be missing here.
    EXPECT_EQ(h.events().size(), before + 1);
  });
}

TEST(EventHelpers, BadNamesAndMissingMainWindow) {
  HeadlessApp h({}, {"main", "detached-1"});
  h.on_main([&] { install_main_thread_handle(h.app()); });

  qm::test::capture_stderr();
  emit_safe(h.app(), "has blank", 1);
  // An empty task on the main thread gives the emission queued before it time to run before stderr
  // is read.
  h.on_main([] {});
  EXPECT_EQ(qm::test::captured_stderr(), "");

  qm::test::capture_stderr();
  // The call reports no error although the name is bad; the failure shows up only on stderr.
  EXPECT_EQ(emit_safe_to_main(h.app(), "has blank", 1), std::nullopt);
  h.on_main([] {});
  EXPECT_NE(qm::test::captured_stderr().find("[events] has blank could not reach the main window: "),
            std::string::npos);

  h.on_main([&] { h.app().close_window("main"); });
  // The detached window is still open, so the broadcast has a receiver after the main window
  // closes.
  emit_safe(h.app(), "to-all", 1);
  EXPECT_EQ(emit_safe_to_main(h.app(), "to-main", 2), std::nullopt);  // reaches nobody, still not an error
  h.on_main([] {});
  auto ev = h.events();
  // The total also confirms that neither event with a blank in its name was delivered.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "to-all");
}

TEST(EventHelpers, AfterTheLoopEndedOnlyTheMainHelperReports) {
  HeadlessApp h;
  h.on_main([&] { install_main_thread_handle(h.app()); });
  // Takes its own handle while the application is running, to emit through after the loop has
  // stopped.
  fw::App app = h.app();
  h.stop();
  emit_safe(app, "lost", 1);
  auto err = emit_safe_to_main(app, "lost", 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->empty());
}

TEST(TerminalEventRelay, AcceptedNamesTargetsAndPayloads) {
  HeadlessApp h({}, {"main", "detached-a"});
  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::optional<std::string> error;
  };
  // An empty target means all windows, and an empty error means the event is accepted. "pty-kill-"
  // is a prefix that may stand alone, while "pty-kill" without the hyphen fails.
  // "terminal-reattach" must match in full, so a longer name is refused.
  const Case cases[] = {
      {"pty-kill-", std::nullopt, std::nullopt},
      {"pty-kill-tab9", std::nullopt, std::nullopt},
      {"terminal-reattach", "main", std::nullopt},
      {"terminal-detached-state", std::nullopt, std::nullopt},
      {"pty-kill", std::nullopt, "unsupported terminal event"},
      {"terminal-reattach-more", std::nullopt, "unsupported terminal event"},
      {"terminal-reattach", "detached-a", "unsupported terminal event target"},
      {"nope", "detached-a", "unsupported terminal event"},  // the name is checked first
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    auto r = emit_terminal_event(h.app(), c.name, fw::json{{"n", 1}}, c.target);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      ASSERT_TRUE(r) << c.name;
      // Success carries a JSON null as its value.
      EXPECT_EQ(*r, nullptr);
      ++delivered;
    }
  }
  auto ev = h.events();
  // An exact count shows that refused events reached no window.
  ASSERT_EQ(ev.size(), delivered);
  // Index 1 is "pty-kill-tab9", sent without a target; index 2 is "terminal-reattach", addressed
  // to "main".
  EXPECT_EQ(ev[1].window, "*");
  EXPECT_EQ(ev[2].window, "main");

  // Null, a bare number and nested data must arrive unchanged, not wrapped or flattened.
  for (const auto& payload : {fw::json(nullptr), fw::json(3), fw::json::parse(R"({"a":{"b":[1,{"c":null}]}})")}) {
    ASSERT_TRUE(emit_terminal_event(h.app(), "pty-kill-x", payload, std::nullopt));
    EXPECT_EQ(h.events().back().payload, payload);
  }

  h.on_main([&] { h.app().close_window("main"); });
  // Naming a closed main window is an error here, although another window is open.
  auto closed = emit_terminal_event(h.app(), "terminal-detached-state", fw::json::object(), "main");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "main window is closed");
}

}  // namespace qm::events
