/*
 * Byte-wise text helpers for line endings, ASCII case, hex digits and trimming. They take no
 * account of locale, and the case functions change only A to Z, so UTF-8 sequences pass through
 * them whole. The trimming functions return views, which must not outlive the text they were
 * given.
 */
#include "core/text.h"

namespace qm {

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR right before an LF is dropped, so "a\r\r\n" becomes "a\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void append_hex_byte(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The high four bits come first: 0x2F gives "2f".
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_hex_byte(text, b);
  return text;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string_view trim_ascii_start(std::string_view text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  // When nothing remains, the empty view sits at the text's end and still points into it.
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

std::string_view trim_ascii_end(std::string_view text, std::string_view set) {
  size_t last = text.find_last_not_of(set);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim_ascii(std::string_view text, std::string_view set) { return trim_ascii_end(trim_ascii_start(text, set), set); }

}  // namespace qm
