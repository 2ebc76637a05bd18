#pragma once
// The watchdog: tells from outside the page that the interface has stopped.
// The page calls heartbeat (with a snapshot) and answers each "watchdog-ping"
// with pong, every 5 seconds each. A check thread compares the ages of both
// every 3 seconds and tells three kinds apart: the page says its rendering is
// stuck (UI FREEZE), pongs stop while heartbeats go on (WEBVIEW FREEZE), or
// nothing arrives any more (APP HANG). On a hang it logs, emits "app-hang",
// saves a hang report, shows a "Freeze Detected" box and waits 30 seconds for
// a heartbeat or pong; without one it releases what belongs to others and
// ends the process with exit code 1.
//
// Everything outside the state (clock, sleep, box, exit, emission, saving) is
// a dependency, so the detection table runs in virtual time in tests.
#include <cstdint>
#include <functional>
#include <string>

#include "debug/hang_diagnostics.h"
#include "debug/watchdog_state.h"
#include "framework/app.h"

namespace qm::debug {

inline constexpr int64_t kCheckIntervalSecs = 3;
inline constexpr int64_t kPingIntervalSecs = 5;
inline constexpr int64_t kRecoverySecs = 30;

struct WatchdogDeps {
  std::function<int64_t()> now;
  std::function<void(int64_t secs)> sleep;
  std::function<void(const std::string& text)> log;  // written to standard error as it is
  std::function<void(int64_t hb)> emit_hang;
  std::function<HangFiles(int64_t hb)> save_diagnostics;
  std::function<void(const std::string& text)> show_box;  // blocks until closed
  std::function<void()> release;
  std::function<void(int code)> exit;  // does not return in the program
};

enum class PassOutcome { Paused, Watching, Recovered, Killed };

// One round of the check thread: the sleep, the check and, on a hang, the
// report, the box and the recovery wait.
PassOutcome watchdog_check_pass(WatchdogState& state, const WatchdogDeps& deps);

// The texts of a hang (exposed for tests).
enum class HangKind { UiFreeze, WebviewFreeze, AppHang };
std::string hang_log_block(HangKind kind, int64_t hb, int64_t pg);
std::string snapshot_log(const DiagSnapshot& newest);
std::string freeze_message(int64_t hb, int64_t pg, bool stuck, const DiagSnapshot* newest,
                           const std::vector<std::string>& recent_invokes, const HangFiles& files);
// "delayMs" as a whole number of ms: fraction dropped, negative or NaN 0, saturating.
uint64_t delay_whole_ms(double delay_ms);

// Stores a clone of the handle for "app-hang", sets both clocks 10 seconds
// ahead and starts the check and ping threads (detached, for the life of the
// process). A thread that cannot be started is a fault.
void start_watchdog(const fw::App& app);

}  // namespace qm::debug
