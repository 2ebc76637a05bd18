#include "framework/json.h"

#include <cstdint>
#include <cstring>

#include "core/unicode_text.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qm::fw {

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// Whether one of eight bytes needs more than a copy: a control character, a
// quote, a backslash or part of a longer sequence. Exact for the word as a
// whole, which is all the caller asks.
bool word_needs_look(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero_byte = [&](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  if ((w & highs) != 0) return true;
  return ((w - ones * 0x20) & ~w & highs) != 0 || has_zero_byte(w ^ (ones * '"')) || has_zero_byte(w ^ (ones * '\\'));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t kept = 0;  // start of the bytes not yet copied, which need no escape
  auto flush = [&](size_t pos) { out.append(text.substr(kept, pos - kept)); };
  for (size_t pos = 0; pos < text.size();) {
    // Most text needs no escape: skip it eight bytes at a time.
    for (uint64_t word; pos + 8 <= text.size(); pos += 8) {
      std::memcpy(&word, text.data() + pos, 8);
      if (word_needs_look(word)) break;
    }
    if (pos >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      Utf8Char u = decode_utf8_at(text, pos);
      if (!u.valid) {
        flush(pos);
        append_utf8(out, 0xFFFD);
        kept = pos + u.length;
      }
      pos += u.length;
      continue;
    }
    flush(pos);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    kept = ++pos;
  }
  flush(text.size());
  out.push_back('"');
}

}  // namespace qm::fw
