#include <gtest/gtest.h>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::app {
using test::DriverClient;
using test::ojson;


TEST(Driver, AnswersEventsAndCleanExit) {
  test::DriverSandbox box;
  DriverClient d(box.options({{"QUILLMERE_RETENTION_DAYS", "+30"}, {"QUILLMERE_PERSIST_SCROLLBACK", std::nullopt}}));
  EXPECT_EQ(d.call("is_debug"), (ojson{{"id", 1000}, {"ok", false}}));
  EXPECT_EQ(d.call("Pty_write")["error"], "Command Pty_write not found");
  EXPECT_EQ(d.call("get_data_policy")["ok"].dump(), R"({"persistScrollback":true,"retentionDays":30})");
  EXPECT_EQ(d.call("emit_terminal_event", {{"event", "pty-kill-1"}, {"payload", {}}, {"target", "other"}})["error"],
            "unsupported terminal event target");
  EXPECT_EQ(d.call("emit_terminal_event", {{"event", "pty-kill-1"}})["error"],
            "command emit_terminal_event missing required key payload");

  auto ok = d.call("emit_terminal_event", {{"event", "terminal-reattach"}, {"payload", {{"members", ojson::array()}}}});
  EXPECT_EQ(ok["ok"], nullptr);
  auto ev = d.wait_event("terminal-reattach");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"event":"terminal-reattach","payload":{"members":[]},"window":"*"})");

  d.send_line(R"({"id":"x","driver":"close-window","window":"main"})");
  ASSERT_TRUE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "x"; }));
  EXPECT_EQ(d.call("emit_terminal_event", {{"event", "pty-kill-2"}, {"payload", 1}, {"target", "main"}},
                   "detached-1")["error"],
            "main window is closed");

  EXPECT_EQ(d.call("is_debug", ojson::object(), "test-preview-")["error"],
            "Application commands are unavailable in browser previews");
  EXPECT_EQ(d.call("is_debug", ojson::object(), "test-preview")["ok"], false);

  d.send_line("not json");
  ASSERT_TRUE(d.wait_for([](const ojson& l) { return l.contains("error") && l["id"].is_null(); }));
  EXPECT_EQ(d.finish(), 0);
}

TEST(Driver, ListCommandsPrintsNameAndKind) {
  DriverClient d({.args = {"--list-commands"}});
  ASSERT_TRUE(d.wait_for([](const ojson& l) { return l.contains("unparsed") && l["unparsed"] == "is_debug inline"; }));
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace qm::app
