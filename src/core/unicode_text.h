#pragma once
// Small UTF-8 helpers for text that users type or that arrives from the page:
// white space by the Unicode White_Space property, validity, and lossy decoding.
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The Unicode White_Space characters (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// The pieces between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// No byte above 0x7F.
bool is_ascii(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by one U+FFFD.
std::string to_lossy_utf8(std::string_view bytes);

// One decoded character: its code point and byte length, or, for an ill-formed
// sequence, valid == false and the length of its maximal ill-formed prefix (at least 1).
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 1;
  bool valid = false;
};
Utf8Char decode_utf8_at(std::string_view bytes, size_t pos);

void append_utf8(std::string& out, char32_t code_point);

// Bidirectional controls written as "\\uXXXX", so outside text in a log line
// cannot disguise the rest of the line.
std::string escape_bidi(std::string_view line);

}  // namespace qm
