#pragma once
// The one check on terminal session ids. An id names the terminal's events
// ("pty-data-<id>", "pty-exit-<id>"), its session report file and its
// QUILLMERE_TERMINAL variable, so it must be valid in all of them: event names
// allow letters, digits, "-", "/", ":" and "_"; file names no "/" and no
// leading dot. What both allow: 1 to 512 ASCII letters, digits, "-" and "_",
// the first a letter or digit.
#include <string>
#include <string_view>

namespace qm::terminal {

inline constexpr const char* kInvalidTerminalIdentity = "invalid terminal identity";
inline constexpr size_t kMaxTerminalIdentityBytes = 512;

bool is_safe_identity(std::string_view id);

}  // namespace qm::terminal
