#include "core/unicode_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qm {

bool is_unicode_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Any sequence, ill-formed ones too: the length is that of the maximal subpart.
// Kept out of line so the common path below saves no registers.
[[gnu::noinline]] Utf8Char decode_utf8_general(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) return {0, i - pos, false};
    unsigned char b = byte(i);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {0, i - pos, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view s, size_t pos) {
  // Well-formed sequences (nearly all) are checked on the code point they
  // spell: overlong forms, surrogates and values past U+10FFFF fall outside
  // the range each length allows. Everything else takes the general path.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const char32_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xE0) {
    if (b0 >= 0xC0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
      const char32_t cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
      if (cp >= 0x80) return {cp, 2, true};
    }
  } else if (b0 < 0xF0) {
    if (left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const char32_t cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
  } else if (b0 < 0xF8) {
    if (left >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
      const char32_t cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
  }
  return decode_utf8_general(s, pos);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char c = decode_utf8_at(text, begin);
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    begin += c.length;
  }
  // Trailing ASCII white space comes off from the back: an ASCII byte is a
  // character of its own however the bytes before it decode. The text ends
  // there when the byte before is ASCII too (the usual case).
  size_t last = text.size();
  while (last > begin && static_cast<unsigned char>(text[last - 1]) < 0x80 &&
         is_unicode_white_space(static_cast<unsigned char>(text[last - 1])))
    --last;
  if (last == begin || static_cast<unsigned char>(text[last - 1]) < 0x80) return text.substr(begin, last - begin);
  // Otherwise walk forward once more to find where the trailing white space begins.
  text = text.substr(0, last);
  size_t end = begin, pos = begin;
  while (pos < text.size()) {
    Utf8Char c = decode_utf8_at(text, pos);
    pos += c.length;
    if (!c.valid || !is_unicode_white_space(c.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    Utf8Char c = decode_utf8_at(text, pos);
    bool space = c.valid && is_unicode_white_space(c.code_point);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

namespace {
// Where the run of ASCII (most text) from `pos` ends, eight bytes checked at a time.
size_t past_ascii(std::string_view bytes, size_t pos) {
  while (pos + 8 <= bytes.size()) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}
}  // namespace

bool is_ascii(std::string_view bytes) { return past_ascii(bytes, 0) == bytes.size(); }

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    pos = past_ascii(bytes, pos);
    if (pos >= bytes.size()) break;
    Utf8Char c = decode_utf8_at(bytes, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t kept = 0;  // start of the valid bytes not yet copied
  for (size_t pos = 0; pos < bytes.size();) {
    // Valid text (nearly all git output) is copied in runs.
    pos = past_ascii(bytes, pos);
    if (pos >= bytes.size()) break;
    Utf8Char c = decode_utf8_at(bytes, pos);
    if (!c.valid) {
      out.append(bytes.substr(kept, pos - kept));
      append_utf8(out, 0xFFFD);
      kept = pos + c.length;
    }
    pos += c.length;
  }
  out.append(bytes.substr(kept));
  return out;
}

std::string escape_bidi(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    Utf8Char c = decode_utf8_at(line, i);
    char32_t cp = c.code_point;
    bool bidi = c.valid && (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                            (cp >= 0x2066 && cp <= 0x2069));
    if (bidi) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(line, i, c.length);
    }
    i += c.length;
  }
  return out;
}

}  // namespace qm
