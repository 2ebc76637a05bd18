#include "testing/terminal_lines.h"

#include <algorithm>
#include <cstring>

#include "core/byte_scan.h"
#include "core/unicode_text.h"

namespace qm::testing {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

enum : uint8_t { kGround = 0, kEscape = 1, kCsi = 2, kOsc = 3, kOscEscape = 4 };

// The end of the run from `pos` of bytes 0x20..0x7F (printable ASCII and
// DEL, which the line keeps too), sixteen at a time.
size_t ascii_run_end(std::string_view bytes, size_t pos) {
  const char* data = bytes.data();
  const size_t size = bytes.size();
  for (; pos + ByteBlock::kSize <= size; pos += ByteBlock::kSize)
    if (const uint32_t stop = ByteBlock(data + pos).outside(0x20, 0x7F)) return pos + first_in_mask(stop);
  if (pos == size) return pos;
  if (size >= ByteBlock::kSize) {
    // The tail is looked at through the last whole block, which overlaps bytes already passed.
    const size_t base = size - ByteBlock::kSize;
    const uint32_t stop = ByteBlock(data + base).outside(0x20, 0x7F) >> (pos - base);
    return stop != 0 ? pos + first_in_mask(stop) : size;
  }
  while (pos < size && static_cast<unsigned char>(data[pos]) >= 0x20 && static_cast<unsigned char>(data[pos]) <= 0x7F)
    ++pos;
  return pos;
}

// Bytes that go into the line just as they are: printable ASCII, DEL, tab and
// well-formed UTF-8. `width` is the line's width after them; `full` says the
// run stopped right after the character that took the line past the limit.
struct PlainRun {
  size_t end;
  uint64_t width;
  bool full;
};

PlainRun plain_run(std::string_view bytes, size_t pos, uint64_t width) {
  constexpr uint64_t kLimit = TerminalLineDecoder::kMaxLineWidth;
  for (;;) {
    const size_t end = ascii_run_end(bytes, pos);
    width += end - pos;
    if (width > kLimit) return {end - (width - kLimit - 1), kLimit + 1, true};
    pos = end;
    if (pos == bytes.size()) return {pos, width, false};
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b == '\t') {
      ++pos;
      ++width;
    } else if (b >= 0x80) {
      // A cut-off or ill-formed sequence is left to the general path.
      const Utf8Char c = decode_utf8_at(bytes, pos);
      if (!c.valid) return {pos, width, false};
      pos += c.length;
      width += c.length == 4 ? 2 : 1;  // beyond U+FFFF: two UTF-16 units
    } else {
      return {pos, width, false};
    }
    if (width > kLimit) return {pos, width, true};
  }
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

inline void TerminalLineDecoder::deliver(std::string_view text, LineReceiver& to) {
  if (!blank(text)) to.observe_line(TerminalLine{text, redraw_});
}

inline void TerminalLineDecoder::append_to_line(const char* bytes, size_t count) {
  if (line_size_ + count > line_.size()) line_.resize(std::max(line_size_ + count, 2 * line_.size() + 64));
  std::memcpy(line_.data() + line_size_, bytes, count);
  line_size_ += count;
}

void TerminalLineDecoder::end_line(LineReceiver& to) {
  width_ = 0;
  if (line_size_ == 0) return;
  deliver(std::string_view(line_.data(), line_size_), to);
  line_size_ = 0;
}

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

  const char* data = bytes.data();
  while (pos < bytes.size()) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if (state_ == kGround) {
      if (b >= 0x20 || b == '\t') {
        const PlainRun run = plain_run(bytes, pos, width_);
        if (run.end > pos) {
          if (!run.full && line_size_ == 0 && run.end < bytes.size() &&
              (data[run.end] == '\r' || data[run.end] == '\n')) {
            // A whole line inside the chunk goes out without being copied.
            deliver(std::string_view(data + pos, run.end - pos), to);
            pos = run.end + 1;
            // The LF of a CR LF ends an empty line: nothing to do.
            if (data[run.end] == '\r' && pos < bytes.size() && data[pos] == '\n') ++pos;
            continue;
          }
          if (const size_t count = run.end - pos;
              count <= 16 && bytes.size() - pos >= 16 && line_size_ + 16 <= line_.size()) {
            // A short fragment (between colours, mostly) is copied as one block:
            // the bytes after it are in the chunk and the line has room.
            std::memcpy(line_.data() + line_size_, data + pos, 16);
            line_size_ += count;
          } else {
            append_to_line(data + pos, count);
          }
          width_ = run.width;
          pos = run.end;
          if (run.full) end_line(to);
          continue;
        }
        // An ill-formed or cut-off sequence: the general path below.
      } else if (b == '\r' || b == '\n') {
        end_line(to);
        pos += b == '\r' && pos + 1 < bytes.size() && data[pos + 1] == '\n' ? 2 : 1;
        continue;
      } else if (b == 0x1B && pos + 1 < bytes.size() && data[pos + 1] == '[') {
        // A whole control sequence inside the chunk (colours, mostly) is taken
        // in one step; anything else goes byte by byte below.
        const size_t first = pos + 2;
        size_t end = first;
        while (end < bytes.size() && static_cast<unsigned char>(data[end] - 0x20) <= 0x1F) ++end;
        if (end < bytes.size() && static_cast<unsigned char>(data[end] - 0x40) <= 0x3E) {
          const char final_char = data[end];
          const std::string_view params(data + first, end - first);
          // Only these can change a line or its mark; colours and the rest vanish.
          if (final_char == 'H' || final_char == 'J' || final_char == 'f' || params == "?2026") {
            const size_t kept = std::min<size_t>(params.size(), 32);
            for (size_t i = 0; i < kept; ++i) params_[i] = static_cast<unsigned char>(params[params.size() - kept + i]);
            params_len_ = static_cast<uint8_t>(kept);
            control_sequence_end(static_cast<unsigned char>(final_char), to);
          }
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
    append_to_line(kReplacementUtf8.data(), kReplacementUtf8.size());
    ++width_;
    pending_.clear();
  }
  end_line(to);
}

void TerminalLineDecoder::interpret(char32_t c, std::string_view raw, LineReceiver& to) {
  switch (state_) {
    case kGround:
      if (c == 0x08) {
        if (line_size_ == 0) return;
        size_t last = line_size_ - 1;
        while (last > 0 && (static_cast<unsigned char>(line_[last]) & 0xC0) == 0x80) --last;
        width_ -= line_size_ - last == 4 ? 2 : 1;
        line_size_ = last;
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
  append_to_line(raw.data(), raw.size());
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

}  // namespace qm::testing
