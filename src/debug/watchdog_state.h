#pragma once
// The watchdog's process-wide state: the times of the page's last heartbeat
// and pong, the start of a hang in progress, the pause flag of background
// mode, and the page's last three snapshots.
//
// Times are whole seconds since 1970 as signed 64-bit values (ages may be
// negative: both clocks are set into the future at start and on resume).
// The four plain values are single atomic stores, read and written without a
// lock; the snapshot ring has its own lock, held only for short copies and
// never while emitting, saving or showing a box.
#include <atomic>
#include <cstdint>
#include <deque>

#include "core/guarded.h"
#include "debug/diag_snapshot.h"

namespace qm::debug {

inline constexpr size_t kSnapshotRingSize = 3;
// How far into the future start and resume set both clocks.
inline constexpr int64_t kClockGraceSecs = 10;

struct WatchdogState {
  std::atomic<int64_t> last_heartbeat{0};
  std::atomic<int64_t> last_pong{0};
  std::atomic<int64_t> hang_started_at{0};  // 0: no hang in progress
  std::atomic<bool> paused{false};          // set: the check thread skips its checks
  Guarded<std::deque<DiagSnapshot>> snapshots;  // newest first, at most kSnapshotRingSize
};

// The one the program runs with.
WatchdogState& watchdog_state();

// The heartbeat command's steps: both clocks of a heartbeat, then the
// snapshot at the front of the ring (dropped when the ring's lock is poisoned).
void record_heartbeat(WatchdogState& state, DiagSnapshot snapshot, int64_t now);
void record_pong(WatchdogState& state, int64_t now);

// Background mode: no checks while paused; resuming sets both clocks
// kClockGraceSecs into the future before lifting the pause.
void pause_watchdog(WatchdogState& state = watchdog_state());
void resume_watchdog(WatchdogState& state, int64_t now);
void resume_watchdog();

}  // namespace qm::debug
