#include "testing/terminal_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/unicode_text.h"

namespace qm::testing {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

enum : uint8_t { kGround = 0, kEscape = 1, kCsi = 2, kOsc = 3, kOscEscape = 4 };

bool printable_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// The end of the run of printable ASCII that starts at `pos`, eight bytes at a time.
size_t printable_run_end(std::string_view bytes, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (pos + 8 <= bytes.size()) {
    uint64_t x;
    std::memcpy(&x, bytes.data() + pos, 8);
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;  // some byte < 0x20
    const uint64_t above_tilde = ((x + kOnes) | x) & kHighs;         // some byte > 0x7E
    // Borrows and carries only flag bytes above a true hit, so the lowest
    // flag is exact: no byte loop (and its mispredicted exit) after it.
    if (const uint64_t hits = below_space | above_tilde; hits != 0) {
      if constexpr (std::endian::native == std::endian::little) return pos + std::countr_zero(hits) / 8;
      else return pos + std::countl_zero(hits) / 8;
    }
    pos += 8;
  }
  while (pos < bytes.size() && printable_ascii(static_cast<unsigned char>(bytes[pos]))) ++pos;
  return pos;
}

// Whether the bytes start a sequence that only the end of the input cut short.
bool cut_off(std::string_view bytes, size_t pos, const Utf8Char& c) {
  auto lead = static_cast<unsigned char>(bytes[pos]);
  return !c.valid && pos + c.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
}

bool blank(std::string_view text) {
  // Most lines end in a visible ASCII character (indented ones too): no walk.
  if (!text.empty() && static_cast<unsigned char>(text.back() - 0x21) < 0x5E) return false;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b != ' ' && (b < 0x09 || b > 0x0D)) return false;
      ++i;
      continue;
    }
    Utf8Char c = decode_utf8_at(text, i);
    if (!c.valid || !is_unicode_white_space(c.code_point)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace

void TerminalLineDecoder::push(std::string_view bytes, LineReceiver& to) {
  size_t pos = 0;
  if (!pending_.empty()) {
    // Complete the waiting sequence with the first bytes of this chunk.
    const size_t waiting = pending_.size();
    const size_t take = std::min(bytes.size(), size_t{4} - waiting);
    std::string joined = pending_ + std::string(bytes.substr(0, take));
    Utf8Char c = decode_utf8_at(joined, 0);
    if (cut_off(joined, 0, c) && take == bytes.size()) {
      pending_ = std::move(joined);
      if (!synchronized_) redraw_ = false;
      return;
    }
    pending_.clear();
    if (c.valid) {
      interpret(c.code_point, std::string_view(joined).substr(0, c.length), to);
    } else {
      interpret(kReplacement, kReplacementUtf8, to);
    }
    pos = c.length - waiting;  // the waiting bytes were a valid prefix, so length >= waiting
  }

  while (pos < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[pos]);
    if (state_ == kGround && printable_ascii(b)) {
      const size_t end = printable_run_end(bytes, pos + 1);
      // The character that crosses the width limit still belongs to the line.
      const size_t room = kMaxLineWidth + 1 - width_;
      if (line_.empty() && end - pos < room && end < bytes.size() && (bytes[end] == '\r' || bytes[end] == '\n')) {
        // A whole plain line inside the chunk goes out without being copied.
        width_ = 0;
        deliver(bytes.substr(pos, end - pos), to);
        pos = end + 1;
        continue;
      }
      if (end - pos < room) {
        line_.append(bytes.data() + pos, end - pos);
        width_ += end - pos;
        pos = end;
      } else {
        line_.append(bytes.data() + pos, room);
        width_ += room;
        pos += room;
        end_line(to);
      }
      continue;
    }
    if (state_ == kGround && (b == '\r' || b == '\n')) {
      end_line(to);
      ++pos;
      continue;
    }
    if (state_ == kGround && b == 0x1B) {
      // A whole control sequence inside the chunk (colours, mostly) is taken
      // in one step; anything else goes byte by byte below.
      const size_t first = pos + 2;
      if (first <= bytes.size() && bytes[pos + 1] == '[') {
        size_t end = first;
        while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x3F) ++end;
        if (end < bytes.size() && bytes[end] >= 0x40 && bytes[end] <= 0x7E) {
          const size_t kept = std::min<size_t>(end - first, 32);
          for (size_t i = 0; i < kept; ++i) params_[i] = static_cast<unsigned char>(bytes[end - kept + i]);
          params_len_ = static_cast<uint8_t>(kept);
          control_sequence_end(static_cast<unsigned char>(bytes[end]), to);
          pos = end + 1;
          continue;
        }
      }
    }
    if (b < 0x80) {
      interpret(b, bytes.substr(pos, 1), to);
      ++pos;
      continue;
    }
    Utf8Char c = decode_utf8_at(bytes, pos);
    if (cut_off(bytes, pos, c)) {
      pending_.assign(bytes.substr(pos));
      break;
    }
    if (c.valid) {
      interpret(c.code_point, bytes.substr(pos, c.length), to);
    } else {
      interpret(kReplacement, kReplacementUtf8, to);
    }
    pos += c.length;
  }
  if (!synchronized_) redraw_ = false;
}

void TerminalLineDecoder::finish(LineReceiver& to) {
  if (!pending_.empty()) {
    line_.append(kReplacementUtf8);
    ++width_;
    pending_.clear();
  }
  end_line(to);
}

void TerminalLineDecoder::interpret(char32_t c, std::string_view raw, LineReceiver& to) {
  switch (state_) {
    case kGround:
      if (c == 0x08) {
        if (line_.empty()) return;
        size_t last = line_.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(line_[last]) & 0xC0) == 0x80) --last;
        width_ -= line_.size() - last == 4 ? 2 : 1;
        line_.resize(last);
      } else if (c == '\n' || c == '\r') {
        end_line(to);
      } else if (c == 0x1B) {
        state_ = kEscape;
      } else if (c == '\t' || c >= 0x20) {
        append_printable(c, raw, to);
      }
      return;
    case kEscape:
      state_ = c == '[' ? kCsi : c == ']' ? kOsc : kGround;
      params_len_ = 0;
      return;
    case kCsi:
      if (c >= 0x40 && c <= 0x7E) {
        state_ = kGround;
        control_sequence_end(c, to);
        return;
      }
      // Only the last 32 parameter characters are kept.
      if (params_len_ == 32) {
        std::memmove(params_, params_ + 1, sizeof(char32_t) * 31);
        --params_len_;
      }
      params_[params_len_++] = c;
      return;
    case kOsc:
      if (c == 0x07) state_ = kGround;
      else if (c == 0x1B) state_ = kOscEscape;
      return;
    case kOscEscape:
      state_ = c == '\\' ? kGround : kOsc;
      return;
  }
}

void TerminalLineDecoder::append_printable(char32_t c, std::string_view raw, LineReceiver& to) {
  line_.append(raw);
  width_ += c >= 0x10000 ? 2 : 1;
  if (width_ > kMaxLineWidth) end_line(to);
}

bool TerminalLineDecoder::params_are(std::u32string_view text) const {
  return std::u32string_view(params_, params_len_) == text;
}

void TerminalLineDecoder::control_sequence_end(char32_t final_char, LineReceiver& to) {
  if (final_char == 'H') {
    end_line(to);
    if (params_len_ == 0 || params_are(U"1;1")) redraw_ = true;
  } else if (final_char == 'J') {
    if (params_are(U"2") || params_are(U"3")) redraw_ = true;
  } else if (final_char == 'f') {
    end_line(to);
  }
  if (params_are(U"?2026")) {
    if (final_char == 'h') {
      synchronized_ = true;
    } else {
      synchronized_ = false;
      end_line(to);
      redraw_ = false;
    }
  }
}

void TerminalLineDecoder::end_line(LineReceiver& to) {
  width_ = 0;
  if (line_.empty()) return;
  deliver(line_, to);
  line_.clear();
}

void TerminalLineDecoder::deliver(std::string_view text, LineReceiver& to) {
  if (!blank(text)) to.observe_line(TerminalLine{text, redraw_});
}

}  // namespace qm::testing
