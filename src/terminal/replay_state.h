#pragma once
// A session's replay history: the last REPLAY_CAP bytes sent to the page and
// the input modes (cursor keys, keypad, mouse, focus, bracketed paste) that the
// program in the terminal last asked for. A view attached later gets the modes
// re-applied before the history, so it behaves as the program expects.
//
// Feeding runs a small escape-sequence parser whose state carries over between
// chunks, so a sequence split across two reads is still followed. The history
// is a ring that grows to REPLAY_CAP and then overwrites its oldest bytes; the
// cut ignores character and sequence boundaries. Not thread-safe: the session
// keeps it behind its own lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::terminal {

inline constexpr size_t REPLAY_CAP = 262144;

// The DEC private modes that are followed, ascending.
inline constexpr std::array<uint16_t, 10> TRACKED_MODES = {1, 9, 66, 1000, 1002, 1003, 1004, 1006, 1016, 2004};

// The last bytes fed, oldest first, at most REPLAY_CAP. Storage starts empty
// and grows as needed; once it reaches the cap it is reused as a ring.
class ReplayHistory {
 public:
  void append(std::string_view chunk);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Appends the history, oldest byte first, to `out`.
  void copy_to(std::string& out) const;
  std::string str() const;

 private:
  std::vector<char> buf_;  // physical storage; linear (start_ == 0) until it reaches REPLAY_CAP
  size_t start_ = 0;       // index of the oldest byte
  size_t size_ = 0;
};

enum class ParserState : uint8_t { Ground, Escape, ControlSequence, ControlString };

struct ReplayState {
  ReplayHistory history;
  ParserState state = ParserState::Ground;
  uint8_t collected_len = 0;                  // parameter and intermediate bytes of the current sequence
  std::array<char, 128> collected{};
  bool osc = false;                           // the current control string is an OSC string (ends on BEL too)
  uint16_t active = 0;                        // bit i set: TRACKED_MODES[i] is on

  // The active modes in ascending order.
  std::vector<uint16_t> active_modes() const;
};

// Follows the modes in the chunk and appends it to the history.
void replay_feed(ReplayState& state, std::string_view chunk);

// Records that a mode was switched; untracked modes are ignored. Switching a
// mouse-tracking mode (9, 1000, 1002, 1003) or a mouse-encoding mode (1006,
// 1016) on or off first clears its whole group.
void replay_set_mode(ReplayState& state, uint16_t mode, bool on);

// The reset of every tracked mode, the active modes switched on, then the
// history; empty when the history is empty.
std::string replay_render(const ReplayState& state);

}  // namespace qm::terminal
