// The diagnostics end to end through quillmere-driver: a fault raised by a
// command, the crash report on standard error, to the page and in a box (a
// recording zenity stands in), the program going on, heartbeat and pong with
// their refusals, the performance figures, and exit_app.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "support/driver_client.h"
#include "support/test_support.h"

namespace qm::debug {
namespace {
using test::DriverClient;
using test::ojson;
namespace fs = std::filesystem;

const char* kPanic = "Test panic triggered — verifying crash handler works";

ojson snapshot(ojson heap = 12) {
  return ojson{{"timestamp", "2024-01-01T00:00:00.000Z"}, {"activeView", "chat"}, {"heapMb", heap},
               {"lastLongtask", ""}, {"recentInvokes", ojson::array()}, {"longTaskCount", 0},
               {"rssMb", 0}, {"uiStuck", false}};
}

// A display and a zenity that records its arguments in `stub`/zenity-args.
DriverClient::Options options_with_recorded_box(const test::DriverSandbox& box, const test::TempDir& stub,
                                                std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
  test::write_executable(stub / "zenity",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--next--\\n' \"$a\"; done > \"$ZENITY_RECORD.tmp\"\n"
                   "mv \"$ZENITY_RECORD.tmp\" \"$ZENITY_RECORD\"\n", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  extra.insert(extra.begin(), {{"PATH", stub.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"DISPLAY", ":97"},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"ZENITY_RECORD", (stub / "zenity-args").string()}});
  return box.options(std::move(extra));
}

TEST(DriverDiagnostics, CrashReportThenTheProgramGoesOnUntilExitApp) {
  test::DriverSandbox box;
  test::TempDir stub;
  const fs::path record = stub / "zenity-args";
  DriverClient d(options_with_recorded_box(box, stub, {{"QUILLMERE_WATCHDOG", "1"}}));

  d.send_line(R"({"id":"panic","cmd":"test_panic","args":{}})");
  auto crash = d.wait_event("app-crash");
  ASSERT_TRUE(crash);
  const ojson& report = (*crash)["payload"];
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "message", "location", "stacktrace", "timestamp"}));
  EXPECT_EQ(report["source"], "native");
  EXPECT_EQ(report["message"], kPanic);
  EXPECT_TRUE(std::regex_match(report["location"].get<std::string>(), std::regex(".*/debug/module\\.cpp:[0-9]+")))
      << report["location"];
  EXPECT_NE(report["stacktrace"].get<std::string>().find("qm::debug::"), std::string::npos) << report["stacktrace"];
  EXPECT_TRUE(std::regex_match(report["timestamp"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));

  // The program goes on while the box is up; test_panic itself never answers
  // (commands on the main thread answer in order, so its answer would be here by now).
  EXPECT_EQ(d.call("pong")["ok"], nullptr);
  EXPECT_FALSE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "panic"; }, std::chrono::milliseconds(1)));

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(10)));
  std::string args = test::read_text(record);
  EXPECT_EQ(args.find("--error\n--next--\n--no-markup\n--next--\n--title=Application Crashed\n--next--\n--text="), 0u)
      << args;
  EXPECT_NE(args.find("Application crashed:\n\n" + std::string(kPanic) + "\n\nAt: "), std::string::npos) << args;
  EXPECT_NE(args.find("\n\nCheck " + (box.appdata / "Quillmere" / "logs").string() + "/ for diagnostics."),
            std::string::npos)
      << args;

  std::string err = d.stderr_text();
  EXPECT_NE(err.find("\n═══ NATIVE PANIC ═══\nMessage: " + std::string(kPanic) + "\nLocation: " +
                     report["location"].get<std::string>() + "\nStacktrace:\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n═════════════════\n"), std::string::npos);

  // Heartbeats: accepted in both forms; refused with the reader's texts.
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", snapshot()}})["ok"], nullptr);
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", ojson::parse(R"(["t","chat",0,"",[],0,0,false])")}})["ok"], nullptr);
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", snapshot(12.5)}})["error"],
            "invalid args `snapshot` for command `heartbeat`: invalid type: floating point `12.5`, expected u64");
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", snapshot(-1)}})["error"],
            "invalid args `snapshot` for command `heartbeat`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", ojson::parse(R"(["t","chat",0,"",[],0,0])")}})["error"],
            "invalid args `snapshot` for command `heartbeat`: invalid length 7, expected struct DiagSnapshot with 9 "
            "elements");
  EXPECT_EQ(d.call("heartbeat", {{"snapshot", ojson::parse(R"(["t","chat",0,"",[],0,0,false,[],1])")}})["error"],
            "invalid args `snapshot` for command `heartbeat`: invalid length 10, expected fewer elements in array");
  std::string twice = snapshot().dump();
  twice.insert(1, R"("heapMb":3,)");
  d.send_line(R"({"id":"dup","cmd":"heartbeat","args":{"snapshot":)" + twice + "}}");
  auto dup = d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "dup"; });
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["error"], "invalid args `snapshot` for command `heartbeat`: duplicate field `heapMb`");

  auto perf = d.call("get_perf_stats")["ok"];
  ASSERT_TRUE(perf.is_object()) << perf.dump();
  EXPECT_EQ(perf.begin().key(), "rssMb");
  EXPECT_GT(perf["rssMb"].get<double>(), 1.0);
  EXPECT_GE(perf["uptimeSecs"].get<double>(), 0.0);

  // The watchdog runs when asked: pings arrive every 5 seconds.
  EXPECT_TRUE(d.wait_event("watchdog-ping", std::chrono::seconds(12)));

  // exit_app ends the program while its standard input stays open (the line
  // reader blocks inside stdio meanwhile).
  d.send_line(R"({"id":"bye","cmd":"exit_app","args":{}})");
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_FALSE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "bye"; }, std::chrono::milliseconds(1)));
  EXPECT_FALSE(d.wait_for([](const ojson& l) { return l.value("id", ojson()) == "panic"; }, std::chrono::milliseconds(1)));
}

// A stack overflow on a thread the program started (not the main one) writes
// the whole report: the banner, "app-crash" to the page and the box; then the
// process dies by the signal.
TEST(DriverDiagnostics, AStackOverflowOnAWorkerThreadWritesTheWholeReport) {
  test::DriverSandbox box;
  test::TempDir stub;
  const fs::path record = stub / "zenity-args";
  DriverClient d(options_with_recorded_box(box, stub));
  ASSERT_EQ(d.call("pong")["ok"], nullptr);
  d.send_line(R"({"id":"crash","driver":"crash-thread"})");
  const std::string message = "fatal signal SIGSEGV (invalid memory access)";
  auto crash = d.wait_event("app-crash", std::chrono::seconds(20));
  ASSERT_TRUE(crash) << d.stderr_text().substr(0, 3000);
  EXPECT_EQ((*crash)["payload"]["source"], "native");
  EXPECT_EQ((*crash)["payload"]["message"], message);
  EXPECT_NE((*crash)["payload"]["stacktrace"].get<std::string>().find("overflow_stack"), std::string::npos)
      << (*crash)["payload"]["stacktrace"];
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(20)), 128 + SIGSEGV);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_NE(test::read_text(record).find("--title=Application Crashed\n--next--\n--text=Application crashed:\n\n" + message),
            std::string::npos)
      << test::read_text(record);
  std::string err = d.stderr_text();
  EXPECT_NE(err.find("\n═══ NATIVE PANIC ═══\nMessage: " + message + "\nLocation: unknown\nStacktrace:\n"),
            std::string::npos)
      << err.substr(0, 3000);
  EXPECT_NE(err.find("\n═════════════════\n"), std::string::npos);
}

// Without a display the crash box's text goes to standard error line by line.
TEST(DriverDiagnostics, WithoutADisplayTheCrashTextIsWrittenAsLines) {
  test::DriverSandbox box;
  DriverClient d(box.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  d.send_line(R"({"id":"panic","cmd":"test_panic","args":{}})");
  auto crash = d.wait_event("app-crash");
  ASSERT_TRUE(crash);
  const std::string expected = "Application Crashed\nApplication crashed:\n\n" + std::string(kPanic) + "\n\nAt: " +
                               (*crash)["payload"]["location"].get<std::string>() + "\n\nCheck " +
                               (box.appdata / "Quillmere" / "logs").string() + "/ for diagnostics.\n";
  EXPECT_TRUE(test::wait_until([&] { return d.stderr_text().find(expected) != std::string::npos; },
                               std::chrono::seconds(20)))
      << d.stderr_text();
  EXPECT_EQ(d.stderr_text().find("\\n"), std::string::npos) << d.stderr_text();
  d.send_line(R"({"id":"bye","cmd":"exit_app","args":{}})");
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 1);
}

// The watchdog's forced stop for real (no virtual time): the page reports
// itself stuck once and never answers a ping; the check finds the freeze about
// 26 s after start, writes the box's text to standard error (no display), and
// after the 30 s recovery wait ends the process, whose input stays open.
TEST(DriverDiagnostics, TheWatchdogsForcedStopEndsTheProcess) {
  test::DriverSandbox box;
  DriverClient d(box.options({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                              {"QUILLMERE_WATCHDOG", "1"}}));
  ojson stuck = snapshot();
  stuck["uiStuck"] = true;
  ASSERT_EQ(d.call("heartbeat", {{"snapshot", stuck}})["ok"], nullptr);
  auto hang = d.wait_event("app-hang", std::chrono::seconds(90));
  ASSERT_TRUE(hang);
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(120)), 1);
  std::string err = d.stderr_text();
  EXPECT_NE(err.find("\n═══ UI FREEZE ═══\nFrontend reports UI stuck for "), std::string::npos) << err;
  EXPECT_NE(err.find("Freeze Detected\nApplication frozen for "), std::string::npos) << err;
  EXPECT_NE(err.find("s.\n\nKind: UI Freeze\nLast view: chat\nHeap: 12MB\nRSS: 0MB\nLast longtask: \n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\nForce-closing in 30s.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("═══ FORCE KILL ═══ No recovery after 30s\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace qm::debug
