#include "debug/watchdog_state.h"

namespace qm::debug {

std::atomic<bool> watchdog_paused{false};
std::atomic<uint64_t> last_heartbeat_secs{0};
std::atomic<uint64_t> last_pong_secs{0};

}  // namespace qm::debug
