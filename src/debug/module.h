#pragma once
#include "framework/module.h"

namespace qm::debug {

// Diagnostics: the crash handler and the watchdog (installed first at set-up),
// heartbeat and pong, performance figures and the data policy.
//
// The watchdog runs when the program has windows (a desktop host), or when
// QUILLMERE_WATCHDOG is "1" (the driver and headless runs have no page that
// sends heartbeats, so scripted runs would otherwise be ended as hung).
fw::Module debug_module();

}  // namespace qm::debug
