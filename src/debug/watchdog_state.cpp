/*
 * Holds the single watchdog state and the short writes made to it: heartbeats and pongs stamp
 * their clocks, and pausing or resuming sets the flag that the check thread reads.
 */
#include "debug/watchdog_state.h"

#include "debug/civil_time.h"

namespace qm::debug {

WatchdogState& watchdog_state() {
  // Never destroyed: the watchdog's threads outlive static destructors.
  static auto* state = new WatchdogState();
  return *state;
}

void record_heartbeat(WatchdogState& state, DiagSnapshot snapshot, int64_t now) {
  state.last_heartbeat.store(now);
  state.hang_started_at.store(0);
  auto ring = state.snapshots.lock();
  if (!ring) return;
  (*ring)->push_front(std::move(snapshot));
  while ((*ring)->size() > kSnapshotRingSize) (*ring)->pop_back();
}

void record_pong(WatchdogState& state, int64_t now) { state.last_pong.store(now); }

void pause_watchdog(WatchdogState& state) { state.paused.store(true); }

void resume_watchdog(WatchdogState& state, int64_t now) {
  // Both clocks move before the pause lifts, so a check that sees the flag cleared never works
  // with the old times. With now = 1000 both become 1010.
  state.last_heartbeat.store(now + kClockGraceSecs);
  state.last_pong.store(now + kClockGraceSecs);
  state.paused.store(false);
}

void resume_watchdog() { resume_watchdog(watchdog_state(), unix_now()); }

}  // namespace qm::debug
