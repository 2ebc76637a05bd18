#pragma once
// The watchdog's process-wide flags and times, written by background mode and
// read by the watchdog's threads. Plain atomics: no lock is ever held with them.
#include <atomic>
#include <cstdint>

namespace qm::debug {

// While true the watchdog skips its checks (the windows are hidden in the tray).
extern std::atomic<bool> watchdog_paused;
// Whole seconds since the Unix epoch of the page's last heartbeat and pong.
extern std::atomic<uint64_t> last_heartbeat_secs;
extern std::atomic<uint64_t> last_pong_secs;

}  // namespace qm::debug
