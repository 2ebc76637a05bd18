/*
 * Tracks terminal input modes in a byte stream and keeps the stream's tail for replay. replay_feed
 * runs the chunk through the parser, where completed sequences change the `active` bits through
 * replay_set_mode or a reset, and then appends the whole chunk, escapes included, to the ring in
 * ReplayHistory. replay_render joins both: the switch that once set a mode may have been
 * overwritten in the ring, so the modes are written out from the bits ahead of the history.
 */
#include "terminal/replay_state.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::terminal {
namespace {

constexpr unsigned char kEscByte = 0x1B;
// Must name the same modes as TRACKED_MODES. A mode missing here would keep whatever setting the
// attached view had before the replay.
constexpr std::string_view kResetAll = "\x1b[?1;9;66;1000;1002;1003;1004;1006;1016;2004l";
static_assert(kResetAll.size() == 45);

constexpr int mode_index(uint16_t mode) {
  for (size_t i = 0; i < TRACKED_MODES.size(); ++i)
    if (TRACKED_MODES[i] == mode) return static_cast<int>(i);
  return -1;
}
// Mode 1006 is entry 7 and 1016 entry 8, so bits_of({1006, 1016}) is 0x180. For an untracked mode
// the index is -1, and the negative shift stops the constants below from compiling.
constexpr uint16_t bits_of(std::initializer_list<uint16_t> modes) {
  uint16_t bits = 0;
  for (uint16_t m : modes) bits |= static_cast<uint16_t>(1u << mode_index(m));
  return bits;
}
constexpr uint16_t kMouseTracking = bits_of({9, 1000, 1002, 1003});
constexpr uint16_t kMouseEncoding = bits_of({1006, 1016});
constexpr uint16_t kSoftResetModes = bits_of({1, 66, 1004, 2004});

// One piece of "?a;b;c": an unsigned 16-bit decimal with at most one leading "+".
bool parse_mode_number(std::string_view piece, uint16_t& out) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so `value` never exceeds 655359 and cannot overflow, however many
    // digits follow.
    if (value > 65535) return false;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

// Acts on a complete sequence: "?...h" and "?...l" switch modes, "!p" is the soft reset, and other
// final bytes are ignored.
void finish_control_sequence(ReplayState& s, unsigned char final_byte) {
  const std::string_view params(s.collected.data(), s.collected_len);
  if (final_byte == 'h' || final_byte == 'l') {
    if (params.empty() || params.front() != '?') return;
    std::string_view rest = params.substr(1);
    for (;;) {
      const size_t semi = rest.find(';');
      uint16_t mode;
      // A piece that is not a number is skipped without dropping the rest: "?1000;x;1006h" still
      // switches on 1000 and 1006.
      if (parse_mode_number(rest.substr(0, semi), mode)) replay_set_mode(s, mode, final_byte == 'h');
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  } else if (final_byte == 'p') {
    if (params.empty() || params.back() != '!') return;
    for (char c : params.substr(0, params.size() - 1))
      if (!((c >= '0' && c <= '9') || c == ':' || c == ';')) return;
    // The mouse modes are not in this mask, so they survive a soft reset.
    s.active &= static_cast<uint16_t>(~kSoftResetModes);
  }
}

// Drives the parser by one byte outside the Ground fast path.
void step(ReplayState& s, unsigned char b) {
  // CAN and SUB abort a sequence or string in whatever state the parser is.
  if (b == 0x18 || b == 0x1A) {
    s.collected_len = 0;
    s.state = ParserState::Ground;
    return;
  }
  if (b == kEscByte) {
    s.collected_len = 0;
    s.state = ParserState::Escape;
    return;
  }
  switch (s.state) {
    case ParserState::Ground:
      return;
    case ParserState::Escape:
      switch (b) {
        case '=': replay_set_mode(s, 66, true); s.state = ParserState::Ground; return;
        case '>': replay_set_mode(s, 66, false); s.state = ParserState::Ground; return;
        case '[': s.collected_len = 0; s.state = ParserState::ControlSequence; return;
        case ']': s.osc = true; s.state = ParserState::ControlString; return;
        case 'P': case 'X': case '^': case '_': s.osc = false; s.state = ParserState::ControlString; return;
        case 'c': s.active = 0; s.state = ParserState::Ground; return;
        default:
          // Control bytes and DEL do not end the escape; the parser goes on waiting for the byte
          // that decides it.
          if (b == 0x7F || b < 0x20) return;
          s.state = ParserState::Ground;
          return;
      }
    case ParserState::ControlSequence:
      if (b >= 0x40 && b <= 0x7E) {
        finish_control_sequence(s, b);
        s.state = ParserState::Ground;
      } else if (b < 0x20 || b == 0x7F) {
        // ignored inside a sequence
      } else if (b <= 0x3F) {
        // 128 bytes fit; the next one abandons the sequence, and its remaining bytes then pass as
        // ordinary text.
        if (s.collected_len < s.collected.size()) {
          s.collected[s.collected_len++] = static_cast<char>(b);
        } else {
          s.state = ParserState::Ground;  // too long: abandoned
        }
      } else {
        s.state = ParserState::Ground;  // 0x80-0xFF: abandoned
      }
      return;
    case ParserState::ControlString:
      if (b == 0x07 && s.osc) s.state = ParserState::Ground;
      return;
  }
}

// The first ESC in [p, end), or end. Escapes in terminal output are a few dozen
// bytes apart, so an inline scan beats a library call per sequence.
inline const unsigned char* find_esc(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEscByte));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, esc));
    // Bit i of the mask stands for byte i, so the lowest set bit marks the first ESC of the block.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end && *p != kEscByte) ++p;
  return p;
#else
  const void* found = std::memchr(p, kEscByte, static_cast<size_t>(end - p));
  return found ? static_cast<const unsigned char*>(found) : end;
#endif
}

}  // namespace

// Works in one of three ways: a chunk of at least REPLAY_CAP bytes replaces everything with its
// own tail, a small history grows linearly, and a full-sized buffer is written as a ring.
void ReplayHistory::append(std::string_view chunk) {
  const size_t n = chunk.size();
  if (n == 0) return;
  if (n >= REPLAY_CAP) {
    buf_.reserve(REPLAY_CAP);
    buf_.resize(REPLAY_CAP);
    std::memcpy(buf_.data(), chunk.data() + (n - REPLAY_CAP), REPLAY_CAP);
    start_ = 0;
    size_ = REPLAY_CAP;
    return;
  }
  if (buf_.size() < REPLAY_CAP) {
    // Still linear: grow geometrically, never past the cap.
    if (size_ + n > buf_.size()) {
      // With 100 bytes stored in a buffer of 100, adding 30 grows it to 200. When growth reaches
      // the cap, the code falls through to the ring write, which fits because start_ is still 0.
      const size_t want = size_ + n <= REPLAY_CAP ? std::max(size_ + n, std::min(REPLAY_CAP, buf_.size() * 2))
                                                  : REPLAY_CAP;
      buf_.reserve(want);
      buf_.resize(want);
    }
    if (size_ + n <= buf_.size() && buf_.size() < REPLAY_CAP) {
      std::memcpy(buf_.data() + size_, chunk.data(), n);
      size_ += n;
      return;
    }
  }
  // Ring: buf_ holds exactly REPLAY_CAP bytes of storage.
  const size_t write = (start_ + size_) % REPLAY_CAP;
  // Since n is below the cap, the write wraps at most once. With start_ 0, size_ 262140 and n 10,
  // 4 bytes go to the end and 6 to the front; start_ then becomes 6, past the six overwritten
  // bytes.
  const size_t first = std::min(n, REPLAY_CAP - write);
  std::memcpy(buf_.data() + write, chunk.data(), first);
  std::memcpy(buf_.data(), chunk.data() + first, n - first);
  const size_t total = size_ + n;
  if (total > REPLAY_CAP) {
    start_ = (start_ + (total - REPLAY_CAP)) % REPLAY_CAP;
    size_ = REPLAY_CAP;
  } else {
    size_ = total;
  }
}

void ReplayHistory::copy_to(std::string& out) const {
  if (size_ == 0) return;
  // In a linear buffer this covers the whole history, and the second append adds nothing.
  const size_t first = std::min(size_, buf_.size() - start_);
  out.append(buf_.data() + start_, first);
  out.append(buf_.data(), size_ - first);
}

std::string ReplayHistory::str() const {
  std::string out;
  out.reserve(size_);
  copy_to(out);
  return out;
}

std::vector<uint16_t> ReplayState::active_modes() const {
  std::vector<uint16_t> modes;
  for (size_t i = 0; i < TRACKED_MODES.size(); ++i)
    if (active & (1u << i)) modes.push_back(TRACKED_MODES[i]);
  return modes;
}

void replay_set_mode(ReplayState& state, uint16_t mode, bool on) {
  const int index = mode_index(mode);
  if (index < 0) return;
  const uint16_t bit = static_cast<uint16_t>(1u << index);
  // Switching on 1003 while 1000 is active leaves only 1003; switching off 1002 clears 1000 as
  // well.
  if (bit & kMouseTracking) state.active &= static_cast<uint16_t>(~kMouseTracking);
  if (bit & kMouseEncoding) state.active &= static_cast<uint16_t>(~kMouseEncoding);
  if (on) {
    state.active |= bit;
  } else {
    state.active &= static_cast<uint16_t>(~bit);
  }
}

void replay_feed(ReplayState& state, std::string_view chunk) {
  if (chunk.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* end = p + chunk.size();
  while (p < end) {
    if (state.state == ParserState::Ground) {
      // In Ground only ESC changes anything (CAN and SUB lead back to Ground), so skip to it.
      p = find_esc(p, end);
      if (p == end) break;
      ++p;
      state.collected_len = 0;
      state.state = ParserState::Escape;
      continue;
    }
    if (state.state == ParserState::ControlSequence) {
      // Parameter and intermediate bytes, collected without the full dispatch.
      while (p < end && *p >= 0x20 && *p <= 0x3F && state.collected_len < state.collected.size())
        state.collected[state.collected_len++] = static_cast<char>(*p++);
      // The chunk ended inside a sequence. The state and the collected bytes stay as they are, and
      // the next chunk carries on from them.
      if (p == end) break;
    }
    step(state, *p++);
  }
  state.history.append(chunk);
}

std::string replay_render(const ReplayState& state) {
  if (state.history.empty()) return {};
  std::string out;
  // Eight bytes is the longest switch, such as ESC [ ? 2004 h, so the string is not reallocated
  // while it is filled.
  out.reserve(kResetAll.size() + TRACKED_MODES.size() * 8 + state.history.size());
  out.append(kResetAll);
  for (size_t i = 0; i < TRACKED_MODES.size(); ++i) {
    if (!(state.active & (1u << i))) continue;
    out.append("\x1b[?");
    out.append(std::to_string(TRACKED_MODES[i]));
    out.push_back('h');
  }
  state.history.copy_to(out);
  return out;
}

}  // namespace qm::terminal
