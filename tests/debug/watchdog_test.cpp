/*
 * Drives the watchdog's real check pass with a simulated page and clock, so minutes of waiting
 * cost no real time. VirtualRun supplies the pass's dependencies: a sleep advances the clock
 * second by second, the page sends its heartbeats and pongs into the shared state meanwhile, and
 * logs, boxes and exits are recorded for the tests. The later tests compare the report texts
 * exactly, and send heartbeat and pong commands through a headless app into the state that
 * watchdog_state() returns.
 */
#include <gtest/gtest.h>

#include <limits>

#include "debug/module.h"
#include "debug/watchdog.h"
#include "framework/command_table.h"
#include "support/headless_app.h"

namespace qm::debug {
namespace {

// Used as an end time it is never reached, so the page goes on sending. An end time of 0 does the
// opposite: the clock starts at 1'000'000, so the page is silent from the first second.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// The page and the clock in virtual time: every virtual second the page sends
// what it still sends (heartbeats and pongs every 5 s), and the watchdog's
// sleeps only move the clock.
struct VirtualRun {
  WatchdogState state;
  int64_t t = 1'000'000;
  // Both limits are points on the virtual clock, not durations; tests add the start time
  // themselves.
  int64_t heartbeats_until = kNever;
  int64_t pongs_until = kNever;
  bool stuck = false;
  std::vector<std::pair<int64_t, int64_t>> hangs;  // (time, hb)
  std::vector<std::string> boxes;
  std::string log;
  // -1 means that exit was not called, which keeps it apart from the code 1 of a forced stop.
  int exit_code = -1;
  int releases = 0;
  int one_second_sleeps = 0;
  std::function<void()> during_box = {};

  // The clock moves before the page sends, and the limits are exclusive. With a limit 100 s after
  // a start at 1'000'000, the last message goes out at 95 s, because 100 is no longer below the
  // limit.
  void tick() {
    ++t;
    if (t < heartbeats_until && t % 5 == 0) record_heartbeat(state, DiagSnapshot{.active_view = "chat", .ui_stuck = stuck}, t);
    if (t < pongs_until && t % 5 == 0) record_pong(state, t);
  }
  // The callbacks hold a pointer to this run, so the result must not outlive it.
  WatchdogDeps deps() {
    return {
        .now = [this] { return t; },
        .sleep =
            [this](int64_t secs) {
              if (secs == 1) ++one_second_sleeps;
              // Advancing in single seconds lets the page send at each multiple of 5, even inside
              // a long sleep.
              for (int64_t i = 0; i < secs; ++i) tick();
            },
        .log = [this](const std::string& text) { log += text; },
        .emit_hang = [this](int64_t hb) { hangs.emplace_back(t, hb); },
        .save_diagnostics = [](int64_t) { return HangFiles{"/logs/hang-x.json", std::nullopt}; },
        .show_box =
            [this](const std::string& text) {
              // The box is recorded first; during_box then stands for what happens while the box
              // is open, before show_box returns.
              boxes.push_back(text);
              if (during_box) during_box();
            },
        .release = [this] { ++releases; },
        .exit = [this](int code) { exit_code = code; },
    };
  }
  // Start-up (or resume) at the current time: both clocks 10 s ahead.
  void start() { resume_watchdog(state, t); }
  // Runs passes until one ends other than Watching/Paused, or the time limit.
  PassOutcome run_until_hang(int64_t limit_secs) {
    const int64_t end = t + limit_secs;
    auto d = deps();
    // The limit is tested between passes, so the last pass may run past it.
    while (t < end) {
      PassOutcome o = watchdog_check_pass(state, d);
      if (o == PassOutcome::Recovered || o == PassOutcome::Killed) return o;
    }
    return PassOutcome::Watching;
  }
  std::string box_kind() const {
    if (boxes.empty()) return "";
    // The 6 is the length of "Kind: ", so "Kind: UI Freeze" yields "UI Freeze". It reads the first
    // box of the run.
    auto start = boxes[0].find("Kind: ") + 6;
    return boxes[0].substr(start, boxes[0].find("\r\n", start) - start);
  }
};

TEST(Watchdog, DetectionTableInVirtualTime) {
  struct Case {
    const char* name;
    int64_t heartbeats_after;  // seconds after start the page stops sending (kNever: never)
    int64_t pongs_after;
    bool stuck;
    const char* banner;  // empty: no detection within ten minutes
    const char* box_kind;
    int64_t earliest, latest;  // detection time after start
  };
  // The times follow from the last message. Pongs that stop at 100 were last sent at 95, and
  // detection at 111 means an age of 16 s; with no pong at all, the 10 s head start gives 10 + 16
  // = 26. When both stop together and the page is not stuck, the age is 45 s: 95 + 45 = 140, or 10
  // + 45 = 55. Banner and box may differ: the banner follows the stuck flag first, while the box
  // says WebView Frozen when the last pong is older than the last heartbeat.
  const Case cases[] = {
      {"healthy", kNever, kNever, false, "", "", 0, 0},
      {"healthy, page says stuck", kNever, kNever, true, "", "", 0, 0},
      {"pongs stop", kNever, 100, false, "═══ WEBVIEW FREEZE ═══", "WebView Frozen", 111, 113},
      {"pongs stop, stuck", kNever, 100, true, "═══ UI FREEZE ═══", "WebView Frozen", 111, 113},
      {"both stop, pong older", 103, 100, false, "═══ WEBVIEW FREEZE ═══", "WebView Frozen", 111, 113},
      {"both stop together, stuck", 100, 100, true, "═══ UI FREEZE ═══", "UI Freeze", 111, 113},
      {"both stop together", 100, 100, false, "═══ APP HANG ═══", "Not Responding", 140, 143},
      {"nothing ever arrives", 0, 0, false, "═══ APP HANG ═══", "Not Responding", 55, 58},
      {"no pong ever, heartbeats go on", kNever, 0, false, "═══ WEBVIEW FREEZE ═══", "WebView Frozen", 26, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualRun run;
    run.start();
    const int64_t start = run.t;
    // kNever is passed on unchanged because adding the start time to it would overflow.
    run.heartbeats_until = c.heartbeats_after == kNever ? kNever : start + c.heartbeats_after;
    run.pongs_until = c.pongs_after == kNever ? kNever : start + c.pongs_after;
    run.stuck = c.stuck;
    // The user closes the box two seconds later; the page is back.
    run.during_box = [&] {
      run.t += 2;
      record_pong(run.state, run.t);
    };
    auto outcome = run.run_until_hang(600);
    if (!*c.banner) {
      EXPECT_EQ(outcome, PassOutcome::Watching);
      EXPECT_TRUE(run.hangs.empty());
      continue;
    }
    ASSERT_EQ(run.hangs.size(), 1u);
    int64_t after = run.hangs[0].first - start;
    EXPECT_GE(after, c.earliest);
    EXPECT_LE(after, c.latest);
    // Position 0 means that the log begins with this banner, with nothing written before it.
    EXPECT_EQ(run.log.find(std::string("\n") + c.banner + "\n"), 0u) << run.log;
    EXPECT_EQ(run.box_kind(), c.box_kind);
    EXPECT_EQ(outcome, PassOutcome::Recovered);
  }
}

TEST(Watchdog, EarliestDetectionIs26SecondsAfterStartAndAfterResume) {
  VirtualRun run;
  run.pongs_until = 0;  // heartbeats only: detection as soon as the pong age allows
  run.start();
  int64_t start = run.t;
  // No pong comes back here, yet the pass ends as Recovered: the heartbeats that continue are
  // enough to end the recovery wait.
  ASSERT_EQ(run.run_until_hang(120), PassOutcome::Recovered);
  EXPECT_GE(run.hangs.at(0).first - start, 26);

  // Paused: no detection however old the clocks grow.
  pause_watchdog(run.state);
  run.hangs.clear();
  // Now both clocks go stale, so the pause alone holds detection back.
  run.heartbeats_until = 0;
  EXPECT_EQ(run.run_until_hang(600), PassOutcome::Watching);
  EXPECT_TRUE(run.hangs.empty());

  run.heartbeats_until = kNever;
  // Resuming moves the clocks forward again. Otherwise the ages gathered during the 600 paused
  // seconds would count, and a hang would be found long before the 26 s expected below.
  resume_watchdog(run.state, run.t);
  start = run.t;
  ASSERT_EQ(run.run_until_hang(120), PassOutcome::Recovered);
  ASSERT_EQ(run.hangs.size(), 1u);
  EXPECT_GE(run.hangs[0].first - start, 26);
  EXPECT_LE(run.hangs[0].first - start, 28);
}

TEST(Watchdog, OnePongRecoversAndThirtySleepsWithoutOneKill) {
  VirtualRun recovered;
  recovered.heartbeats_until = recovered.pongs_until = 0;
  recovered.start();
  // One pong a few seconds into the recovery wait.
  recovered.during_box = [&] { recovered.pongs_until = recovered.t + 6; };
  ASSERT_EQ(recovered.run_until_hang(600), PassOutcome::Recovered);
  EXPECT_NE(recovered.log.find("═══ APP RECOVERED ═══\n"), std::string::npos);
  EXPECT_EQ(recovered.state.hang_started_at.load(), 0);
  EXPECT_EQ(recovered.exit_code, -1);
  EXPECT_EQ(recovered.releases, 0);

  VirtualRun killed;
  killed.heartbeats_until = killed.pongs_until = 0;
  killed.start();
  ASSERT_EQ(killed.run_until_hang(600), PassOutcome::Killed);
  // The recovery wait consists of 30 sleeps of one second each, which is why tick counts those
  // apart from longer sleeps.
  EXPECT_EQ(killed.one_second_sleeps, 30);
  EXPECT_EQ(killed.exit_code, 1);
  EXPECT_EQ(killed.releases, 1);
  EXPECT_TRUE(killed.log.ends_with("═══ FORCE KILL ═══ No recovery after 30s\n")) << killed.log;
  EXPECT_EQ(killed.log.find("APP RECOVERED"), std::string::npos);

  // A heartbeat while the box is up ends the wait after its first sleep.
  VirtualRun during;
  during.heartbeats_until = during.pongs_until = 0;
  during.start();
  // The clock does not move while this box is open, so the heartbeat carries the time at which the
  // box appeared. It still has to count as a sign of life.
  during.during_box = [&] { record_heartbeat(during.state, DiagSnapshot{}, during.t); };
  ASSERT_EQ(during.run_until_hang(600), PassOutcome::Recovered);
  EXPECT_EQ(during.one_second_sleeps, 1);
}

TEST(Watchdog, ReportTexts) {
  DiagSnapshot s;
  s.active_view = "editor";
  s.heap_mb = 12;
  s.rss_mb = 345;
  s.last_longtask = "812ms at 1200ms";
  s.recent_invokes = {"pty_write 3ms", "git_status 9000ms ERR"};
  // Three of the five samples are shown, newest first. The values sit on the edges: -3 prints as
  // 0, exactly 200 is not marked as delayed, and 200.5 is marked although it prints as 200.
  s.last_js_stacks = {
      {1, 10, "oldest"}, {2, 20, "second"}, {3, 200, "exactly 200"}, {4, 200.5, std::string(700, 'x')}, {5, -3, "newest"}};
  EXPECT_EQ(snapshot_log(s),
            "\n── Last JS Stack Samples ──\n"
            "\n[Sample 1] delay=0ms:\nnewest\n"
            "\n[Sample 2] delay=200ms ⚠ DELAYED 200ms — freeze here!:\n" + std::string(700, 'x') + "\n"
            "\n[Sample 3] delay=200ms:\nexactly 200\n"
            "\n── Recent Invokes ──\n  pty_write 3ms\n  git_status 9000ms ERR\n");

  // The box differs from the log: its lines end in CR LF, the 700-character stack is cut to 600,
  // and the invokes come from the separate argument ("later 1ms"), not from the snapshot.
  std::string box = freeze_message(50, 20, true, &s, {"later 1ms"}, {"/l/hang-a.json", "/l/hang-a.dmp"});
  EXPECT_EQ(box,
            "Application frozen for 50s.\r\n\r\n"
            "Kind: UI Freeze\r\nLast view: editor\r\nHeap: 12MB\r\nRSS: 345MB\r\nLast longtask: 812ms at 1200ms\r\n"
            "\r\nRecent invokes:\r\n  later 1ms\r\n"
            "\r\n── Last JS Stack Samples ──\r\n"
            "\r\n[Sample 1] delay=0ms:\r\nnewest\r\n"
            "\r\n[Sample 2] delay=200ms  ⚠ DELAYED 200ms — freeze detected here!:\r\n" + std::string(600, 'x') + "\r\n"
            "\r\n[Sample 3] delay=200ms:\r\nexactly 200\r\n"
            "\r\nDiagnostic files:\r\n  /l/hang-a.json\r\n  /l/hang-a.dmp\r\n"
            "\r\nForce-closing in 30s.");
  // Without a snapshot the fields show placeholders, and an empty invoke list removes its heading
  // as well.
  EXPECT_EQ(freeze_message(50, 20, false, nullptr, {}, {kDiagnosticsNotSaved, std::nullopt}),
            "Application frozen for 50s.\r\n\r\n"
            "Kind: Not Responding\r\nLast view: unknown\r\nHeap: ?\r\nRSS: ?\r\nLast longtask: none\r\n"
            "\r\nDiagnostic files:\r\n  Diagnostics could not be saved.\r\n"
            "\r\nForce-closing in 30s.");
  EXPECT_EQ(hang_log_block(HangKind::WebviewFreeze, 3, 17),
            "\n═══ WEBVIEW FREEZE ═══\nNo pong response for 17s\n═══════════════════════\n");
  // Converting a double outside the integer's range is undefined in C++, so 1e30 has to be capped
  // at the maximum and NaN turned into 0 before the conversion.
  EXPECT_EQ(delay_whole_ms(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(delay_whole_ms(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Heartbeat, ARefusedSnapshotChangesNoClockAndAnAcceptedOneKeepsThreeNewestFirst) {
  auto table = std::make_shared<const fw::CommandTable>(*fw::CommandTable::create(debug_module().commands));
  test::HeadlessApp h([table](fw::Builder& b) {
    b.invoke_handler([table](const fw::App& app, fw::Invoke& inv) {
      const fw::CommandEntry* e = table->find(inv.cmd);
      if (!e) return false;
      // This pointer addresses the entry but shares ownership of the table, so the table stays
      // alive as long as a dispatch holds the entry.
      fw::dispatch_entry(std::shared_ptr<const fw::CommandEntry>(table, e), app, inv);
      return true;
    });
  });
  WatchdogState& state = watchdog_state();
  // Small, distinct values show which clock a command touched: a refused heartbeat leaves 5 and 7,
  // and an accepted one leaves the pong clock at 6.
  state.last_heartbeat = 5;
  state.last_pong = 6;
  state.hang_started_at = 7;
  auto snapshot = [](fw::json heap, const char* view) {
    return fw::json{{"snapshot", {{"timestamp", "t"}, {"activeView", view}, {"heapMb", heap}, {"lastLongtask", ""},
                                  {"recentInvokes", fw::json::array()}, {"longTaskCount", 0}, {"rssMb", 0},
                                  {"uiStuck", false}}}};
  };
  for (const auto& bad : {snapshot(12.5, "x"), snapshot(-1, "x"), fw::json{{"snapshot", "x"}}, fw::json::object()}) {
    EXPECT_FALSE(h.invoke("heartbeat", bad).ok) << bad.dump();
    EXPECT_EQ(state.last_heartbeat.load(), 5);
    EXPECT_EQ(state.hang_started_at.load(), 7);
  }
  for (const char* view : {"a", "b", "c", "d"}) EXPECT_EQ(h.invoke("heartbeat", snapshot(1, view)).value, nullptr);
  // The commands use the real clock, so any value above a million shows that the 5 was replaced.
  EXPECT_GT(state.last_heartbeat.load(), 1'000'000);
  EXPECT_EQ(state.hang_started_at.load(), 0);
  EXPECT_EQ(state.last_pong.load(), 6);
  EXPECT_EQ(h.invoke("pong").value, nullptr);
  EXPECT_GT(state.last_pong.load(), 1'000'000);
  // Four heartbeats were accepted and three are kept, from "d" at the front to "b" at the back;
  // "a" was dropped.
  auto ring = state.snapshots.lock();
  ASSERT_TRUE(ring);
  ASSERT_EQ((*ring)->size(), 3u);
  EXPECT_EQ((*ring)->front().active_view, "d");
  EXPECT_EQ((*ring)->back().active_view, "b");
}

}  // namespace
}  // namespace qm::debug
