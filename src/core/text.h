#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Every CR LF pair becomes a single LF; lone CRs stay.
std::string crlf_to_lf(std::string_view text);

// ASCII letters lowered; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are compared without case (header names, tokens).
bool ascii_iequals(std::string_view a, std::string_view b);

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Appends one byte's two hex digits, upper case where asked (percent escapes).
void append_hex_byte(std::string& out, unsigned char byte, bool upper = false);

// Lengthens `text` by `add` characters that `write` fills, given where they
// start; they are not zero-filled first (encoders write megabytes through here).
template <typename Write>
void append_written(std::string& text, size_t add, Write write) {
  const size_t start = text.size(), size = start + add;
  // The size given to the writer is ignored: GCC 12's library passes the grown
  // capacity there when the string has to grow.
  text.resize_and_overwrite(size, [&](char* out, size_t) {
    write(out + start);
    return size;
  });
}

// ASCII white space: space, tab, LF, VT, FF, CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The bytes of `set` off both ends, the start or the end (views into `text`).
std::string_view trim_ascii(std::string_view text, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_start(std::string_view text, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view text, std::string_view set = kAsciiSpace);

}  // namespace qm
