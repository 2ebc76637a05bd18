#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/base64.h"
#include "platform/proc_info.h"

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

  ojson closed = d.call_driver("close-window", {{"window", "main"}});
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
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

// A signal to quit takes the program's normal quit path: the terminals are
// snapshotted and stopped (also a child that ignores SIGHUP), the
// single-instance socket goes, and the exit code is 0.
TEST(Driver, QuitSignalsTakeTheQuitPath) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    test::DriverSandbox box;
    DriverClient d(box.options());
    ASSERT_TRUE(d.call("pty_ensure", {{"sessionId", "t1"},
                                      {"shell", "/bin/sh"},
                                      {"args", {"-c", "trap '' HUP; echo pid=$$; exec sleep 1000"}},
                                      {"env", ojson::array()}})
                    .contains("ok"));
    std::string text;
    ASSERT_TRUE(test::wait_until([&] {
      text = test::terminal_output(d, "t1");
      return text.find("pid=") != std::string::npos && text.find('\n', text.find("pid=")) != std::string::npos;
    }));
    const pid_t child = std::stoi(text.substr(text.find("pid=") + 4));
    const auto socket = box.run / "dev.quillmere.app" / "dev.quillmere.app.sock";
    ASSERT_TRUE(std::filesystem::exists(socket));

    ASSERT_EQ(::kill(d.pid(), signal), 0);
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 0) << signal << "\n" << d.stderr_text();
    EXPECT_TRUE(std::filesystem::exists(box.folder / "terminal-sessions" / "t1.json")) << signal;
    EXPECT_FALSE(std::filesystem::exists(socket)) << signal;
    EXPECT_TRUE(test::wait_until([&] {
      auto st = read_proc_stat(child);
      return !st || st->ended();
    })) << signal;
    EXPECT_NE(d.stderr_text().find(" received: quitting"), std::string::npos) << d.stderr_text();
  }
}

}  // namespace qm::app
