#pragma once
// Relays the page's terminal coordination events ("terminal-reattach",
// "terminal-detached-state", "pty-kill-<tab>") to every window or to "main",
// waiting for the main thread to report the outcome.
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/app.h"

namespace qm::events {

bool is_relayable_terminal_event(std::string_view name);

// Blocks the calling worker until the main thread has emitted (or refused).
Result<fw::json> emit_terminal_event(const fw::App& app, const std::string& event, fw::json payload,
                                     const std::optional<std::string>& target);

}  // namespace qm::events
