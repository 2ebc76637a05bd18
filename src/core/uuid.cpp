/*
 * Makes random UUIDs and normalises ones given as text; both functions produce the same lower-case
 * 8-4-4-4-12 layout, so their results can be compared as strings.
 */
#include "core/uuid.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/random.h"
#include "core/text.h"

namespace qm {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> id{};
  // getrandom only fails when the kernel has no random source at all.
  if (!random_bytes(id)) std::abort();
  // The high four bits become version 4 and, in byte 8, the top two bits become 10: 0xFF turns
  // into 0x4F and 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(id);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' + hex.substr(20);
}

std::optional<std::string> parse_uuid(std::string_view text) {
  // Both wrappers must hold the 36-character form; braces around 32 plain digits are refused.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    // Hyphens are placed by output length, so both input forms come out alike.
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out.push_back('-');
    out.push_back(c);
  }
  return out;
}

}  // namespace qm
