#include "testing/terminal_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/byte_scan.h"
#include "core/unicode_text.h"

namespace qm::testing {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

enum : uint8_t { kGround = 0, kEscape = 1, kCsi = 2, kOsc = 3, kOscEscape = 4, kEscapeIntermediate = 5 };

// The first byte from `pos` that `stops` marks in its block (or the end),
// sixteen bytes at a time.
template <typename Stops>
size_t scan_to(std::string_view bytes, size_t pos, Stops stops) {
  const char* data = bytes.data();
  const size_t size = bytes.size();
  for (; pos + ByteBlock::kSize <= size; pos += ByteBlock::kSize)
    if (const uint32_t stop = stops(ByteBlock(data + pos))) return pos + first_in_mask(stop);
  if (pos == size) return pos;
  if (size >= ByteBlock::kSize) {
    // The tail is looked at through the last whole block, which overlaps bytes already passed.
    const size_t base = size - ByteBlock::kSize;
    const uint32_t stop = stops(ByteBlock(data + base)) >> (pos - base);
    return stop != 0 ? pos + first_in_mask(stop) : size;
  }
  char tail[ByteBlock::kSize] = {};
  std::memcpy(tail, data + pos, size - pos);
  const uint32_t stop = stops(ByteBlock(tail)) & ((uint32_t{1} << (size - pos)) - 1);
  return stop != 0 ? pos + first_in_mask(stop) : size;
}

// The end of the run from `pos` of bytes 0x20..0x7F and tabs (printable
// ASCII and DEL, which the line keeps too, each a unit wide).
size_t ascii_run_end(std::string_view bytes, size_t pos) {
  return scan_to(bytes, pos, [](const ByteBlock& b) { return b.outside(0x20, 0x7F) & ~b.equal('\t'); });
}

// The end of the run from `pos` of bytes a control sequence keeps as
// parameters one by one: ASCII other than the final bytes 0x40..0x7E.
size_t parameter_run_end(std::string_view bytes, size_t pos) {
  return scan_to(bytes, pos, [](const ByteBlock& b) { return (~b.outside(0x40, 0x7E) & 0xFFFF) | b.high(); });
}

// The first BEL or ESC from `pos`: nothing else in a title matters.
size_t title_run_end(std::string_view bytes, size_t pos) {
  return scan_to(bytes, pos, [](const ByteBlock& b) { return b.equal('\x07') | b.equal('\x1b'); });
}

// The length of the well-formed UTF-8 character at `p` (a byte from 0x80 up)
// with `left` bytes readable, or 0 if it is ill-formed or cut off.
inline size_t well_formed_length(const unsigned char* p, size_t left) {
  const unsigned b = p[0];
  if (b < 0xC2) return 0;
  if (b < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b < 0xF0) {
    if (left < 3 || (p[2] & 0xC0) != 0x80) return 0;
    // No overlong forms after E0, no surrogates after ED.
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b > 0xF4 || left < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
  // No overlong forms after F0, nothing past U+10FFFF after F4.
  const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= lo && p[1] <= hi ? 4 : 0;
}

// Set bits of a mask (two blocks' worth), without a library call where the
// target has no popcount instruction.
inline uint64_t bit_count(uint32_t mask) {
  mask = mask - ((mask >> 1) & 0x55555555);
  mask = (mask & 0x33333333) + ((mask >> 2) & 0x33333333);
  mask = (mask + (mask >> 4)) & 0x0F0F0F0F;
  return (mask * 0x01010101) >> 24;
}

// How many bytes from `p` (16 readable) are well-formed characters of the
// line, tabs and printable ASCII among them, sixteen bytes at a time.
//
// A block that is all such bytes is taken whole, with a character its end
// cuts: `carry` takes that character into the next block (its continuation
// bytes there, bits 0 to 2, and the narrower range of its second byte, bits 4
// to 7), and `lead` says where it starts. A block that starts inside a
// character is taken whole or not at all (taken 0). Else the block stops
// before the first byte that cannot be taken.
struct WellFormed {
  size_t taken;
  uint64_t units;  // the UTF-16 units of the characters starting in it
  uint32_t carry;
  uint32_t lead;        // the cut character's first byte, when there is one
  uint64_t lead_units;  // and its units
};

inline WellFormed well_formed_block(const char* p, uint32_t carry) {
  const ByteBlock block(p);
  auto in = [&block](unsigned char lo, unsigned char hi) { return block.outside(lo, hi) ^ 0xFFFF; };
  const uint32_t ascii = in(0x20, 0x7F) | block.equal('\t');
  const uint32_t cont = in(0x80, 0xBF);
  const uint32_t lead2 = in(0xC2, 0xDF), lead3 = in(0xE0, 0xEF), lead4 = in(0xF0, 0xF4);
  const uint32_t starts = ascii | lead2 | lead3 | lead4;
  // Where continuation bytes must be; bits past 15 belong to the next block.
  const uint32_t wanted =
      (carry & 7) | (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | (lead4 << 1) | (lead4 << 2) | (lead4 << 3);
  uint32_t wrong = ((wanted ^ cont) | ~(starts | cont)) & 0xFFFF;
  const uint32_t e0 = block.equal('\xE0'), ed = block.equal('\xED'), f0 = block.equal('\xF0'), f4 = block.equal('\xF4');
  if ((e0 | ed | f0 | f4 | (carry >> 4)) != 0) {
    // After these the second byte has a narrower range: no overlong forms, surrogates or values past U+10FFFF.
    // Text mostly has one kind of them (emoji: F0), so each is looked for alone.
    if (const uint32_t at = (e0 << 1) | ((carry >> 4) & 1); at != 0) wrong |= at & in(0x80, 0x9F);
    if (const uint32_t at = (ed << 1) | ((carry >> 5) & 1); at != 0) wrong |= at & in(0xA0, 0xBF);
    if (const uint32_t at = (f0 << 1) | ((carry >> 6) & 1); at != 0) wrong |= at & in(0x80, 0x8F);
    if (const uint32_t at = (f4 << 1) | ((carry >> 7) & 1); at != 0) wrong |= at & in(0x90, 0xBF);
    wrong &= 0xFFFF;
  }
  if (wrong == 0) {
    const uint32_t next = (wanted >> 16) | ((e0 >> 15) << 4) | ((ed >> 15) << 5) | ((f0 >> 15) << 6) | ((f4 >> 15) << 7);
    // A cut character is the last to start: any start after it would be one of its bytes.
    const uint32_t lead = next != 0 ? 31 - static_cast<uint32_t>(std::countl_zero(starts)) : 0;
    return {ByteBlock::kSize, bit_count(starts | (lead4 << 16)), next, lead, next != 0 ? 1 + ((lead4 >> lead) & 1) : 0};
  }
  if (carry != 0) return {0, 0, 0, 0, 0};
  const uint32_t first_wrong = static_cast<uint32_t>(first_in_mask(wrong));
  // A byte that should have continued a character takes that character back out.
  uint32_t end = first_wrong;
  if ((wanted >> first_wrong) & 1) {
    const uint32_t before = starts & ((1u << first_wrong) - 1);
    end = before != 0 ? 31 - static_cast<uint32_t>(std::countl_zero(before)) : 0;
  }
  const uint32_t taken = (1u << end) - 1;
  return {end, bit_count((starts | (lead4 << 16)) & (taken | (taken << 16))), 0, 0, 0};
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
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  for (;;) {
    const size_t end = ascii_run_end(bytes, pos);
    width += end - pos;
    if (width > kLimit) return {end - (width - kLimit - 1), kLimit + 1, true};
    pos = end;
    // Tabs and UTF-8 characters, with the printable ASCII among them, a block
    // at a time while the characters are well-formed, else one at a time.
    // Text with a wide character every few words stays with the blocks: a
    // block that held one does not go back to the ASCII scan.
    bool wide_block = false;
    // A character the last block cut: where it starts and its width, which
    // that block counted. The run never stops inside it: it goes back there.
    uint32_t carry = 0;
    size_t lead_at = 0;
    uint64_t lead_units = 0;
    for (;;) {
      if (carry == 0) {
        if (pos == size) return {pos, width, false};
        const unsigned b = data[pos];
        if (b < 0x20 && b != '\t') return {pos, width, false};
        if (!wide_block && (b >= 0x20 || b == '\t') && b < 0x80 && (pos + 1 == size || data[pos + 1] < 0x80))
          break;  // ASCII again
      }
      wide_block = false;
      if (pos + ByteBlock::kSize <= size) {
        const WellFormed block = well_formed_block(bytes.data() + pos, carry);
        if (block.taken != 0 && width + block.units <= kLimit) {
          if (block.carry != 0) {
            lead_at = pos + block.lead;
            lead_units = block.lead_units;
          }
          carry = block.carry;
          pos += block.taken;
          width += block.units;
          wide_block = block.units < block.taken;
          continue;
        }
      }
      if (carry != 0) {
        pos = lead_at;
        width -= lead_units;
        carry = 0;
        continue;
      }
      const unsigned b = data[pos];
      if (b < 0x80) {
        ++pos;
        ++width;
      } else {
        // A cut-off or ill-formed sequence is left to the general path.
        const size_t length = well_formed_length(data + pos, size - pos);
        if (length == 0) return {pos, width, false};
        pos += length;
        width += length == 4 ? 2 : 1;  // beyond U+FFFF: two UTF-16 units
      }
      if (width > kLimit) return {pos, width, true};
    }
  }
}

// What a block of output does to the line when it holds only printable ASCII,
// backspaces and whole colours or line erasures (ESC [, digits, colons and
// semicolons, then "m" or "K"): colours around every character and backspace
// edits go a block at a time, not a byte. `taken` bytes from the block's start
// are of that kind; `keep` marks the text among them and `back` the backspaces.
//
// A sequence of that kind may run on into the next block: `open` carries it
// there, as the bit its parameters start at in that block (1: the first byte,
// 2: the second, after its "["), and `open_esc` is its ESC's bit in this one
// (or none, 16, when it came from the block before).
struct EditBlock {
  size_t taken;
  uint32_t keep, back;
  uint32_t marks;  // ESCs and backspaces among them
  uint32_t open, open_esc;
};

// `open` is the carry of the block before, taken whole. A block that starts
// inside a sequence is taken whole or not at all (taken 0).
inline EditBlock edit_block(const char* p, uint32_t open) {
  const ByteBlock block(p);
  const uint32_t esc = block.equal('\x1b');
  const uint32_t brackets = block.equal('[');
  const uint32_t params = block.outside('0', ';') ^ 0xFFFF;
  // Each sequence's final byte is the first after its parameters; the sum's
  // carry runs through them. Bits 16 and 17 are the next block's bits 0 and 1.
  const uint32_t sum = params + ((esc << 2) | open);
  const uint32_t finals = sum & ~params;
  const uint32_t ends = block.equal('m') | block.equal('K');
  const uint32_t backspaces = block.equal('\b');
  const uint32_t other = block.outside(0x20, 0x7F) & ~backspaces & ~esc;
  const uint32_t unbracketed = esc & ~(brackets >> 1);
  // An ESC in the last byte has its "[" checked by the next block.
  const uint32_t bad_esc = (unbracketed & 0x7FFF) | ((open >> 1) & ~brackets & 1);
  const uint32_t carried = open != 0 ? 1 : 0;
  if (__builtin_expect((bad_esc | (finals & 0xFFFF & ~ends)) == 0, 1)) {
    // All of it is taken: a branch rather than a sum, so that the next block
    // need not wait for this one's masks.
    const uint32_t text = ~(((finals & 0xFFFF) << 1) - esc - carried) & 0xFFFF;
    if (__builtin_expect((text & other) == 0, 1)) {
      const uint32_t next = sum >> 16;
      return {ByteBlock::kSize,
              text & ~backspaces,
              text & backspaces,
              esc | (text & backspaces) | carried,
              next,
              next != 0 && esc != 0 ? 31 - static_cast<uint32_t>(std::countl_zero(esc)) : uint32_t{ByteBlock::kSize}};
    }
  }
  if (open != 0) return {0, 0, 0, 0, 0, uint32_t{ByteBlock::kSize}};
  uint32_t taken = ByteBlock::kSize;
  // The block ends at the ESC of the first sequence that is not whole and of
  // that kind, here or running on past the block.
  if (unbracketed != 0) taken = static_cast<uint32_t>(first_in_mask(unbracketed));
  if (const uint32_t bad_final = finals & ~ends; bad_final != 0) {
    // A final's sequence starts at the last ESC before it.
    const uint32_t before = esc & ((1u << first_in_mask(bad_final)) - 1);
    taken = std::min(taken, before != 0 ? 31 - static_cast<uint32_t>(std::countl_zero(before)) : 0);
  }
  uint32_t below = (1u << taken) - 1;
  // The sequences before it are whole: each covers its ESC to its final.
  const uint32_t text = below & ~(((finals & below) << 1) - (esc & below));
  // Other control bytes, tabs and non-ASCII text end it too.
  if (const uint32_t odd = text & other; odd != 0) {
    taken = static_cast<uint32_t>(first_in_mask(odd));
    below = (1u << taken) - 1;
  }
  return {taken, text & ~backspaces & below, text & backspaces & below, (esc | (text & backspaces)) & below, 0,
          uint32_t{ByteBlock::kSize}};
}

#if defined(__SSE2__) && defined(__x86_64__)
// The 16 bytes of a mask, 0xFF where its bit is set.
inline __m128i mask_bytes(uint32_t mask) {
  __m128i v = _mm_cvtsi32_si128(static_cast<int>(mask));
  v = _mm_unpacklo_epi8(v, v);
  v = _mm_unpacklo_epi16(v, v);
  v = _mm_unpacklo_epi32(v, v);
  const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(v, bits), bits);
}
#endif

// Applies a block's text (`keep`) and backspaces (`back`) at the line's end,
// `end`: a backspace takes the last byte off. Every byte is written where the
// end is when it comes, so each lands over what backspaces took off; the
// bytes past the new end are left over. Returns how far the end moved.
inline ptrdiff_t edit_line_end(char* end, const char* bytes, uint32_t keep, uint32_t back) {
#if defined(__SSE2__) && defined(__x86_64__)
  // Where the end is at each byte: the sums of +1 per text byte and -1 per
  // backspace before it, all sixteen at once.
  __m128i step;
  if ((keep | back) == 0xFFFF) {
    // Text and backspaces only: the steps come from the bytes themselves.
    const __m128i backspaces = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), _mm_set1_epi8('\b'));
    step = _mm_add_epi8(_mm_set1_epi8(1), _mm_add_epi8(backspaces, backspaces));
  } else {
    step = _mm_sub_epi8(mask_bytes(back), mask_bytes(keep));
  }
  __m128i sum = _mm_add_epi8(step, _mm_slli_si128(step, 1));
  sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 2));
  sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 4));
  sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 8));
  const __m128i at = _mm_sub_epi8(sum, step);
  // In registers, not memory: the stores through `end` could alias a buffer.
  const uint64_t at_low = static_cast<uint64_t>(_mm_cvtsi128_si64(at));
  const uint64_t at_high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(at, at)));
  uint64_t low, high;
  std::memcpy(&low, bytes, 8);
  std::memcpy(&high, bytes + 8, 8);
#pragma GCC unroll 8
  for (unsigned i = 0; i < 64; i += 8) end[static_cast<int8_t>(at_low >> i)] = static_cast<char>(low >> i);
#pragma GCC unroll 8
  for (unsigned i = 0; i < 64; i += 8) end[static_cast<int8_t>(at_high >> i)] = static_cast<char>(high >> i);
  return static_cast<int8_t>(_mm_extract_epi16(sum, 7) >> 8);
#else
  ptrdiff_t moved = 0;
  for (size_t i = 0; i < ByteBlock::kSize; ++i) {
    end[moved] = bytes[i];
    moved += static_cast<ptrdiff_t>((keep >> i) & 1) - static_cast<ptrdiff_t>((back >> i) & 1);
  }
  return moved;
#endif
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
      } else if (const size_t next = b == 0x08 ? short_pieces(bytes, pos, to, false) : pos; next > pos) {
        pos = next;
        continue;
      } else if (b == 0x1B && pos + 1 < bytes.size() && data[pos + 1] == '[') {
        // A whole control sequence inside the chunk (colours, mostly) is taken
        // in one step.
        const size_t first = pos + 2;
        // Colours hold a few parameter bytes: those are stepped over, a long run is scanned.
        size_t end = first;
        while (end < bytes.size() && end - first < 16 &&
               (static_cast<unsigned char>(data[end]) < 0x40 || data[end] == 0x7F))
          ++end;
        if (end - first == 16) end = parameter_run_end(bytes, end);
        if (end < bytes.size() && static_cast<unsigned char>(data[end] - 0x40) <= 0x3E) {
          const std::string_view params(data + first, end - first);
          if (sequence_matters(params, data[end])) whole_sequence(params, data[end], to);
          pos = end + 1;
          // Colours around every character or word: the short pieces after it go together.
          if (const size_t next = short_pieces(bytes, pos, to, true); next > pos) pos = next;
          continue;
        }
        // Cut short by the chunk's end or a non-ASCII byte: carried on below or in the next chunk.
        state_ = kCsi;
        params_len_ = 0;
        keep_parameters(data + first, end - first);
        pos = end;
        continue;
      }
    } else if (state_ == kCsi) {
      if (const size_t end = parameter_run_end(bytes, pos); end > pos) {
        keep_parameters(data + pos, end - pos);
        pos = end;
        continue;
      }
    } else if (state_ == kOsc && bytes.size() - pos > 3) {
      // The last three bytes go one by one, so a character they cut off waits
      // for the next chunk as it would anywhere else (finish shows it).
      if (const size_t end = title_run_end(bytes.substr(0, bytes.size() - 3), pos); end > pos) {
        pos = end;
        continue;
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
        erase_last();
      } else if (c == '\n' || c == '\r') {
        end_line(to);
      } else if (c == 0x1B) {
        state_ = kEscape;
      } else if (c == '\t' || c >= 0x20) {
        append_printable(c, raw, to);
      }
      return;
    case kEscape:
      // Bytes 0x20..0x2F are intermediates ("ESC ( B" picks a character set):
      // the sequence ends at the final byte after them.
      state_ = c == '[' ? kCsi : c == ']' ? kOsc : c >= 0x20 && c <= 0x2F ? kEscapeIntermediate : kGround;
      params_len_ = 0;
      return;
    case kEscapeIntermediate:
      // Only a final byte ends the sequence (and goes with it). A control
      // character inside it does what it does in a terminal, and the sequence
      // goes on: a line end still ends the line. ESC starts a new sequence.
      if (c >= 0x30 && c <= 0x7E) {
        state_ = kGround;
      } else if (c == 0x1B) {
        state_ = kEscape;
      } else if (c < 0x20) {
        state_ = kGround;
        interpret(c, raw, to);
        state_ = kEscapeIntermediate;
      }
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

inline void TerminalLineDecoder::erase_last() {
  if (line_size_ == 0) return;
  size_t last = line_size_ - 1;
  while (last > 0 && (static_cast<unsigned char>(line_[last]) & 0xC0) == 0x80) --last;
  width_ -= line_size_ - last == 4 ? 2 : 1;
  line_size_ = last;
}

void TerminalLineDecoder::whole_sequence(std::string_view params, char final_char, LineReceiver& to) {
  params_len_ = 0;
  keep_parameters(params.data(), params.size());
  control_sequence_end(static_cast<unsigned char>(final_char), to);
}

size_t TerminalLineDecoder::short_pieces(std::string_view bytes, size_t pos, LineReceiver& to, bool after_sequence) {
  const char* data = bytes.data();
  const size_t size = bytes.size();
  // A byte adds at most one byte to the line, so room for the stretch is made
  // once, with two blocks' more for the fragments copied whole.
  const size_t stop = std::min(size, pos + 4096);
  if (line_size_ + (stop - pos) + 2 * ByteBlock::kSize > line_.size())
    line_.resize(std::max(line_size_ + (stop - pos) + 2 * ByteBlock::kSize, 2 * line_.size() + 64));
  // Size and width live in locals: stores through `line` could alias the members.
  char* const line = line_.data();
  size_t length = line_size_;
  uint64_t width = width_;
  // The line's bytes from here on were put there as ASCII: a backspace over
  // them takes one byte off without reading the line back.
  size_t ascii_from = length;
  size_t ascii = 0;  // printable ASCII bytes in a row
  // Sequences and backspaces taken one by one: blocks are tried once they
  // come thick, not for a colour or two in a line.
  size_t marks = 0;
  while (pos < stop) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if ((b == 0x1B || b == 0x08) && marks >= 2 && pos + ByteBlock::kSize <= size) {
      const size_t from = pos;
      bool text_next = false;
      // A sequence the last block left open, and where its ESC is: the blocks
      // stop there unless the next one is taken whole.
      uint32_t open = 0;
      size_t open_esc = pos;
      // Block after block while each is taken whole.
      for (;;) {
        EditBlock block = edit_block(data + pos, open);
        // Plain text after a colour is the block scan's, which is faster; so
        // is a block with one colour or backspace only (a coloured word).
        if ((block.marks & (block.marks - 1)) == 0) {
          text_next = block.marks == 0;
          break;
        }
        // Every backspace must take off a byte put there as ASCII: the block
        // stops before its backspaces when there may be too few.
        if (block.back != 0 && block.taken > length - ascii_from && bit_count(block.back) > length - ascii_from) {
          block.taken = first_in_mask(block.back);
          block.keep &= (1u << block.taken) - 1;
          block.back = 0;
          block.open = 0;
        }
        // A block that could take the line past its width goes byte by byte.
        if (block.taken == 0 || width + block.taken > kMaxLineWidth) break;
        const size_t before = length;
        if (block.back == 0) {
          // Runs of text, each copied as a block: the line has a block's room past them.
          for (uint32_t keep = block.keep; keep != 0;) {
            const uint32_t start = static_cast<uint32_t>(first_in_mask(keep));
            const uint32_t run = static_cast<uint32_t>(std::countr_one(keep >> start));
            std::memcpy(line + length, data + pos + start, ByteBlock::kSize);
            length += run;
            keep &= ~0u << (start + run);
          }
        } else {
          length += static_cast<size_t>(edit_line_end(line + length, data + pos, block.keep, block.back));
        }
        // All of it ASCII: the width moves with the length.
        width = width + length - before;
        if (block.open_esc < ByteBlock::kSize) open_esc = pos + block.open_esc;
        open = block.open;
        pos += block.taken;
        if (block.taken < ByteBlock::kSize || pos >= stop || pos + ByteBlock::kSize > size) break;
      }
      // An open sequence is left whole to what comes after the blocks.
      if (open != 0) {
        pos = open_esc;
        text_next = false;
      }
      if (pos > from) {
        if (text_next) break;
        ascii = 0;
        after_sequence = false;
        continue;
      }
    }
    if (b >= 0x20 && b <= 0x7F) {
      if (after_sequence && pos + ByteBlock::kSize <= size) {
        // Text between colours is a word or a character: taken as one block
        // when it ends inside it, else left to the block scan.
        after_sequence = false;
        const uint32_t stops = ByteBlock(data + pos).outside(0x20, 0x7F);
        if (stops == 0) break;
        const size_t run = first_in_mask(stops);
        if (width + run <= kMaxLineWidth) {
          std::memcpy(line + length, data + pos, ByteBlock::kSize);
          length += run;
          width += run;
          pos += run;
          continue;
        }
      }
      if (++ascii > 16) break;  // a longer run is the block scan's
      line[length++] = static_cast<char>(b);
      ++pos;
      if (++width > kMaxLineWidth) {
        line_size_ = length;
        end_line(to);
        length = 0;
        width = 0;
        ascii_from = 0;
      }
    } else if (b == 0x08) {
      ascii = 0;
      ++marks;
      after_sequence = false;
      ++pos;
      if (length == 0) continue;
      if (length > ascii_from) {
        --length;
        --width;
        continue;
      }
      size_t last = length - 1;
      while (last > 0 && (static_cast<unsigned char>(line[last]) & 0xC0) == 0x80) --last;
      width -= length - last == 4 ? 2 : 1;
      length = last;
      ascii_from = length;
    } else if (b == 0x1B && pos + 1 < size && data[pos + 1] == '[') {
      ascii = 0;
      ++marks;
      size_t end = pos + 2;
      while (end < size && (static_cast<unsigned char>(data[end]) < 0x40 || data[end] == 0x7F)) ++end;
      if (end == size || static_cast<unsigned char>(data[end] - 0x40) > 0x3E) break;
      const std::string_view params(data + pos + 2, end - pos - 2);
      if (sequence_matters(params, data[end])) {
        line_size_ = length;
        width_ = width;
        whole_sequence(params, data[end], to);
        length = line_size_;
        width = width_;
        ascii_from = std::min(ascii_from, length);
      }
      pos = end + 1;
      after_sequence = true;
    } else {
      break;
    }
  }
  line_size_ = length;
  width_ = width;
  return pos;
}

void TerminalLineDecoder::keep_parameters(const char* bytes, size_t count) {
  // Only the last 32 count: older ones go in one move, not one per character.
  if (count >= 32) {
    bytes += count - 32;
    count = 32;
    params_len_ = 0;
  } else if (params_len_ + count > 32) {
    const size_t drop = params_len_ + count - 32;
    std::memmove(params_, params_ + drop, sizeof(char32_t) * (params_len_ - drop));
    params_len_ = static_cast<uint8_t>(params_len_ - drop);
  }
  for (size_t i = 0; i < count; ++i) params_[params_len_++] = static_cast<unsigned char>(bytes[i]);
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
