/*
 * Watches two time stamps in the shared watchdog state, the last heartbeat and the last pong, and
 * detects a hang from their ages. start_watchdog stores the application handle and sets both
 * stamps ahead, then starts one thread that repeats the check pass and another that sends pings. A
 * pass that finds a hang logs it, emits an event, saves diagnostics and shows a box, then waits
 * for a newer stamp to choose between recovery and ending the process. The pass reaches clock,
 * sleep and output through WatchdogDeps, so it can run with substitutes.
 */
#include "debug/watchdog.h"

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "common/events/emit.h"
#include "core/fault.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/stderr_text.h"
#include "debug/civil_time.h"
#include "framework/json.h"
#include "framework/module.h"
#include "platform/message_box.h"
#include "platform/process_setup.h"

namespace qm::debug {
namespace {

// Ages are in seconds. A pong younger than this rules out a hang, however old the heartbeat is.
constexpr int64_t kMinPongAge = 16;
// Compared with "greater than", so a heartbeat aged 45 s is the first to count as too old.
constexpr int64_t kMaxHeartbeatAge = 44;
// The shorter limit that applies when the newest snapshot says the UI is stuck.
constexpr int64_t kStuckHeartbeatAge = 15;
constexpr size_t kBoxStackChars = 600;
constexpr size_t kShownSamples = 3;

// Takes a string because the rule character is several bytes long in UTF-8.
std::string repeat(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Steps over a lead byte, then over its continuation bytes, which have the top bits 10: in C3
    // A9 the second byte masks to 80, so the pair counts as one character and is not cut in half.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

// Returns a copy, so no caller holds the ring's lock while it logs or shows a box. The newest
// snapshot is at the front, unlike the stack samples inside it, which are newest at the back.
std::optional<DiagSnapshot> newest_snapshot(WatchdogState& state) {
  auto ring = state.snapshots.lock();
  if (!ring || (*ring)->empty()) return std::nullopt;
  return (*ring)->front();
}

// Samples newest first: from the last element backwards, at most three, numbered from 1.
template <class F>
void each_shown_sample(const std::vector<StackSample>& samples, F&& f) {
  size_t n = 0;
  for (auto it = samples.rbegin(); it != samples.rend() && n < kShownSamples; ++it) f(++n, *it);
}

Guarded<std::optional<fw::App>>& watchdog_app_handle() {
  // Allocated once and not destroyed, because the detached threads may still use it while static
  // objects are torn down.
  static auto* handle = new Guarded<std::optional<fw::App>>();
  return *handle;
}

WatchdogDeps program_deps(const fw::App& app) {
  return {
      .now = unix_now,
      .sleep = [](int64_t secs) { std::this_thread::sleep_for(std::chrono::seconds(secs)); },
      .log = [](const std::string& text) { write_stderr_text(text); },
      .emit_hang =
          [](int64_t hb) {
            auto handle = watchdog_app_handle().lock();
            // An unavailable lock or an empty handle skips the event; the rest of the pass goes
            // on.
            if (!handle || !**handle) return;
            (void)events::emit_safe_to_main(***handle, "app-hang", fw::json(hb));
          },
      .save_diagnostics = [](int64_t hb) { return save_hang_diagnostics(hb); },
      .show_box =
          [](const std::string& text) {
            platform::show_message_box(
                {.icon = platform::MessageBoxIcon::Warning, .title = "Freeze Detected", .text = text});
          },
      .release = [app] { fw::modules_release(app); },
      .exit = [](int code) { platform::end_process_now(code); },
  };
}

[[noreturn]] void watchdog_thread(WatchdogDeps deps) {
  // The outcome is dropped, because what the next pass needs is kept in the shared state.
  for (;;) (void)watchdog_check_pass(watchdog_state(), deps);
}

// Has a thread of its own, so pings keep going out while the checking thread reports a hang or
// waits for recovery.
[[noreturn]] void watchdog_ping_thread(fw::App app) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(kPingIntervalSecs));
    (void)events::emit_safe_to_main(app, "watchdog-ping", nullptr);
  }
}
}  // namespace

uint64_t delay_whole_ms(double delay_ms) {
  // Converting NaN, a negative value or one that is too large to an unsigned integer is undefined,
  // so those are settled before the cast. 250.9 becomes 250.
  if (std::isnan(delay_ms) || delay_ms <= 0) return 0;
  // As a double this literal rounds to 2^64, so the test catches the first value that no longer
  // fits.
  if (delay_ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(delay_ms);
}

std::string hang_log_block(HangKind kind, int64_t hb, int64_t pg) {
  switch (kind) {
    case HangKind::UiFreeze:
      return "\n═══ UI FREEZE ═══\nFrontend reports UI stuck for " + std::to_string(hb) + "s\n" + repeat("═", 17) + "\n";
    case HangKind::WebviewFreeze:
      return "\n═══ WEBVIEW FREEZE ═══\nNo pong response for " + std::to_string(pg) + "s\n" + repeat("═", 23) + "\n";
    case HangKind::AppHang:
      return "\n═══ APP HANG ═══\nNo heartbeat for " + std::to_string(hb) + "s\n" + repeat("═", 17) + "\n";
  }
  // Reached when the value matches none of the enumerators; the switch itself covers the three
  // kinds.
  return {};
}

std::string snapshot_log(const DiagSnapshot& newest) {
  std::string out;
  if (!newest.last_js_stacks.empty()) {
    out += "\n── Last JS Stack Samples ──\n";
    each_shown_sample(newest.last_js_stacks, [&](size_t n, const StackSample& s) {
      uint64_t d = delay_whole_ms(s.delay_ms);
      // The mark tests the unrounded delay: 200.5 is marked, though it prints as 200 ms.
      std::string mark = s.delay_ms > 200 ? " ⚠ DELAYED " + std::to_string(d) + "ms — freeze here!" : "";
      out += "\n[Sample " + std::to_string(n) + "] delay=" + std::to_string(d) + "ms" + mark + ":\n" + s.stack + "\n";
    });
  }
  if (!newest.recent_invokes.empty()) {
    out += "\n── Recent Invokes ──\n";
    for (const auto& entry : newest.recent_invokes) out += "  " + entry + "\n";
  }
  return out;
}

// newest may be null, and placeholders then stand in for its figures. The invokes come as a
// separate argument, so they are listed even without a snapshot.
std::string freeze_message(int64_t hb, int64_t pg, bool stuck, const DiagSnapshot* newest,
                           const std::vector<std::string>& recent_invokes, const HangFiles& files) {
  const char* crlf = "\r\n";
  // The box names the kind in this order; the log's order differs (stuck first).
  std::string label = pg > hb ? "WebView Frozen" : (stuck ? "UI Freeze" : "Not Responding");
  std::string view = newest ? newest->active_view : "unknown";
  std::string heap = newest ? std::to_string(newest->heap_mb) + "MB" : "?";
  std::string rss = newest ? std::to_string(newest->rss_mb) + "MB" : "?";
  std::string longtask = newest ? newest->last_longtask : "none";

  std::string out = "Application frozen for " + std::to_string(hb) + "s." + crlf + crlf;
  out += "Kind: " + label + crlf;
  out += "Last view: " + view + crlf;
  out += "Heap: " + heap + crlf;
  out += "RSS: " + rss + crlf;
  out += "Last longtask: " + longtask + crlf;
  if (!recent_invokes.empty()) {
    out += std::string(crlf) + "Recent invokes:" + crlf;
    for (const auto& entry : recent_invokes) out += "  " + entry + crlf;
  }
  if (newest && !newest->last_js_stacks.empty()) {
    out += std::string(crlf) + "── Last JS Stack Samples ──" + crlf;
    each_shown_sample(newest->last_js_stacks, [&](size_t n, const StackSample& s) {
      uint64_t d = delay_whole_ms(s.delay_ms);
      std::string mark = s.delay_ms > 200 ? "  ⚠ DELAYED " + std::to_string(d) + "ms — freeze detected here!" : "";
      // The box shortens each stack to 600 characters; the log prints it whole.
      out += std::string(crlf) + "[Sample " + std::to_string(n) + "] delay=" + std::to_string(d) + "ms" + mark + ":" +
             crlf + first_chars(s.stack, kBoxStackChars) + crlf;
    });
  }
  out += std::string(crlf) + "Diagnostic files:" + crlf + "  " + files.report + crlf;
  if (files.dump) out += "  " + *files.dump + crlf;
  out += std::string(crlf) + "Force-closing in " + std::to_string(kRecoverySecs) + "s.";
  return out;
}

PassOutcome watchdog_check_pass(WatchdogState& state, const WatchdogDeps& deps) {
  // Sleeping first spaces the checks out and also keeps a paused watchdog from spinning.
  deps.sleep(kCheckIntervalSecs);
  if (state.paused.load()) return PassOutcome::Paused;

  const int64_t now = deps.now();
  // Negative while a stamp lies in the future, as it does after start-up, and then no limit is
  // reached.
  const int64_t hb = now - state.last_heartbeat.load();
  const int64_t started = state.hang_started_at.load();
  const auto newest = newest_snapshot(state);
  const bool stuck = newest && newest->ui_stuck;
  const int64_t pg = now - state.last_pong.load();
  // With pong age 20, heartbeat age 5 is a hang because pings go unanswered for longer; heartbeat
  // age 20 is one only if the UI is stuck. With pong age 10, even heartbeat age 60 is not. A hang
  // already on record blocks a second detection.
  const bool hang = started == 0 && pg >= kMinPongAge &&
                    (hb > kMaxHeartbeatAge || pg > hb || (hb >= kStuckHeartbeatAge && stuck));
  if (!hang) return PassOutcome::Watching;

  // Recorded before the slow steps below, so a sign of life that arrives during them can count as
  // recovery.
  state.hang_started_at.store(now);
  // Stuck wins over the age comparison: with pong age 30 and heartbeat age 20, a stuck UI is
  // logged as a UI freeze.
  HangKind kind = stuck ? HangKind::UiFreeze : (pg > hb ? HangKind::WebviewFreeze : HangKind::AppHang);
  std::string log = hang_log_block(kind, hb, pg);
  if (auto latest = newest_snapshot(state)) log += snapshot_log(*latest);
  deps.log(log);

  deps.emit_hang(hb);
  // Has to come before the box, which lists the paths of the saved files.
  HangFiles files = deps.save_diagnostics(hb);

  // The box's figures come from the newest snapshot now; its invokes are read once more.
  const auto shown = newest_snapshot(state);
  std::vector<std::string> invokes;
  if (auto again = newest_snapshot(state)) invokes = again->recent_invokes;
  deps.show_box(freeze_message(hb, pg, stuck, shown ? &*shown : nullptr, invokes, files));

  const int64_t start = state.hang_started_at.load();
  for (int64_t i = 0; i < kRecoverySecs; ++i) {
    deps.sleep(1);
    // Either signal is enough, but it must be strictly later: a stamp from the same second as the
    // start does not count.
    if (state.last_heartbeat.load() > start || state.last_pong.load() > start) {
      deps.log("═══ APP RECOVERED ═══\n");
      // Zero arms the detection again; with the old value left in place, later hangs would be
      // passed over.
      state.hang_started_at.store(0);
      return PassOutcome::Recovered;
    }
  }
  deps.log("═══ FORCE KILL ═══ No recovery after " + std::to_string(kRecoverySecs) + "s\n");
  // Must come before the exit, after which nothing more of this process runs.
  deps.release();
  deps.exit(1);
  // Reached when the supplied exit function returns, as a substitute may. The hang start stays
  // set, so a further pass reports no new hang.
  return PassOutcome::Killed;
}

void start_watchdog(const fw::App& app) {
  {
    // The block unlocks the handle before the threads start, since the event sender locks it too.
    auto handle = watchdog_app_handle().lock();
    if (!handle) fault("the watchdog's application handle lock is poisoned");
    **handle = app;
  }
  const int64_t now = unix_now();
  // Both stamps are set ahead, and before the threads exist, so the first check does not measure
  // from an unset value and the page has time to load.
  watchdog_state().last_heartbeat.store(now + kClockGraceSecs);
  watchdog_state().last_pong.store(now + kClockGraceSecs);
  Status started = start_detached([deps = program_deps(app)]() mutable { watchdog_thread(std::move(deps)); });
  // Started only if the checking thread came up; a failure of either one ends in the fault below.
  if (started) started = start_detached([app] { watchdog_ping_thread(app); });
  if (!started) fault("failed to spawn thread: " + started.error().message);
}

}  // namespace qm::debug
