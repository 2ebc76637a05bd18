#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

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


// With standard error a full pipe that nobody reads, every way out still ends
// the program at once, and no log line from any thread holds up the commands.
TEST(Driver, AFullStandardErrorHoldsUpNoWayOut) {
  using namespace std::chrono_literals;
  struct Way {
    std::string name;
    std::function<int(DriverClient&)> take;  // the exit code
    int code;
  };
  auto by_signal = [](int signal) {
    return [signal](DriverClient& d) {
      ::kill(d.pid(), signal);
      return d.wait_exit(15s);
    };
  };
  const std::vector<Way> ways = {
      {"SIGTERM", by_signal(SIGTERM), 0},
      {"SIGINT", by_signal(SIGINT), 0},
      {"SIGHUP", by_signal(SIGHUP), 0},
      {"end of input", [](DriverClient& d) { return d.finish(15s); }, 0},
      {"exit_app",
       [](DriverClient& d) {
         d.send_line(R"({"id":"bye","cmd":"exit_app","args":{}})");
         return d.wait_exit(15s);
       },
       1},
      // A crash is a way out too: its report must not wait for room.
      {"a crash on a worker thread",
       [](DriverClient& d) {
         d.send_line(R"({"id":"crash","driver":"crash-thread"})");
         return d.wait_exit(15s);
       },
       128 + SIGSEGV},
  };
  for (const auto& way : ways) {
    test::DriverSandbox box;
    auto options = box.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    options.stderr_full = true;
    DriverClient d(options);
    // A terminal for the quit path to stop, then log lines from many threads at once.
    ojson ensure{{"sessionId", "t1"}, {"shell", "/bin/sh"}, {"args", {"-c", "echo up; exec sleep 1000"}},
                 {"env", ojson::array()}};
    ASSERT_EQ(d.call("pty_ensure", ensure)["ok"], (ojson{{"permissionsOff", false}})) << way.name;
    ASSERT_TRUE(test::wait_terminal_output(d, "t1", "up")) << way.name;
    for (int i = 0; i < 200; ++i)
      d.send_line(ojson{{"id", "w" + std::to_string(i)}, {"cmd", "pty_write"},
                        {"args", {{"sessionId", "nobody-" + std::to_string(i)}, {"data", "x"}}}}.dump());
    EXPECT_TRUE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "w199"; })) << way.name;
    EXPECT_EQ(d.call("is_debug")["ok"], false) << way.name;
    const auto socket = box.run / "dev.quillmere.app" / "dev.quillmere.app.sock";
    ASSERT_TRUE(std::filesystem::exists(socket)) << way.name;

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(way.take(d), way.code) << way.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << way.name;
    if (way.code == 0) {
      EXPECT_FALSE(std::filesystem::exists(socket)) << way.name;
    }
  }
}

// Whether the process has a handler for the signal (its "SigCgt" mask).
static bool catches_signal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

// The real program without a display, the same way.
TEST(Driver, AFullStandardErrorHoldsUpNoQuitOfTheProgram) {
  for (int signal : {SIGTERM, SIGHUP}) {
    test::DriverSandbox box;
    auto options = box.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    options.stderr_full = true;
    options.executable = std::string(QUILLMERE_BUILD_DIR) + "/quillmere";
    DriverClient app(options);
    const auto socket = box.run / "dev.quillmere.app" / "dev.quillmere.app.sock";
    // Up once its socket is there and it catches the quit signals (from then on they take the quit path).
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(socket) && catches_signal(app.pid(), signal); },
                                 std::chrono::seconds(20)))
        << signal;
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(15)), 0) << signal;
    EXPECT_FALSE(std::filesystem::exists(socket)) << signal;
  }
}

// Lines that found no room are counted, and the count comes once standard
// error is read again, where the gap is; nothing else is lost.
TEST(Driver, LinesDroppedWhileStandardErrorWasNotReadAreCounted) {
  test::DriverSandbox box;
  auto options = box.options();
  options.stderr_full = true;
  DriverClient d(options);
  const std::string pad(200, 'p');
  constexpr int kLines = 3000;  // far more than the log keeps waiting
  for (int i = 0; i < kLines; ++i)
    d.send_line(ojson{{"id", "w" + std::to_string(i)}, {"cmd", "pty_write"},
                      {"args", {{"sessionId", "gap-" + std::to_string(i) + "-" + pad}, {"data", "x"}}}}.dump());
  ASSERT_TRUE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "w2999"; }, std::chrono::seconds(30)));
  d.read_stderr_from_now();
  const std::string tail = " dropped while standard error was not read\n";
  ASSERT_TRUE(test::wait_until([&] { return d.stderr_text().find(tail) != std::string::npos; }, std::chrono::seconds(10)))
      << d.stderr_text().substr(0, 2000);
  EXPECT_EQ(d.call("pty_write", {{"sessionId", "after-the-gap"}, {"data", "x"}})["ok"], nullptr);
  ASSERT_TRUE(test::wait_until([&] { return d.stderr_text().find("SESSION NOT FOUND: after-the-gap\n") != std::string::npos; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(d.finish(), 0);

  const std::string err = d.stderr_text();
  const size_t notice = err.find(tail);
  const size_t head = err.rfind("[log] ", notice);
  ASSERT_NE(head, std::string::npos) << err.substr(0, 2000);
  const int dropped = std::stoi(err.substr(head + 6));
  // Each line is either written whole, once, or counted.
  std::set<int> written;
  bool whole = true;
  for (size_t at = err.find("SESSION NOT FOUND: gap-"); at != std::string::npos;
       at = err.find("SESSION NOT FOUND: gap-", at + 1)) {
    const int n = std::stoi(err.substr(at + 23));
    whole = whole && err.compare(err.find('-', at + 23) + 1, pad.size() + 1, pad + "\n") == 0;
    EXPECT_TRUE(written.insert(n).second) << n << " twice";
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(written.size(), 0u);
  EXPECT_EQ(static_cast<int>(written.size()) + dropped, kLines) << written.size() << " written, " << dropped << " dropped";
  EXPECT_TRUE(whole);
  // The gap is marked after the lines that were kept before it.
  EXPECT_LT(err.rfind("SESSION NOT FOUND: gap-", notice), notice);
}

}  // namespace qm::app
