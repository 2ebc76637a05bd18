#include "terminal/base64_groups.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/base64.h"
#include "core/text.h"

namespace qm::terminal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entry i holds the two characters for the 12-bit value i, in memory order.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (size_t i = 0; i < 4096; ++i) {
      chars[2 * i] = kAlphabet[i >> 6];
      chars[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

inline void put_group(char* o, uint32_t v) {
  std::memcpy(o, &kPairs.chars[2 * (v >> 12)], 2);
  std::memcpy(o + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
}

void encode(char* o, const unsigned char* in, size_t len) {
  size_t i = base64_encode_bulk(o, in, len);
  o += i / 3 * 4;
  // Two groups per turn from one 8-byte load (only 6 bytes are used).
  for (; i + 8 <= len; i += 6, o += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w = __builtin_bswap64(w);  // big-endian: in[i] is the top byte
    put_group(o, static_cast<uint32_t>(w >> 40) & 0xFFFFFF);
    put_group(o + 4, static_cast<uint32_t>(w >> 16) & 0xFFFFFF);
  }
  for (; i < len; i += 3, o += 4) {
    put_group(o, (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2]);
  }
}

}  // namespace

void base64_append_groups(std::string& out, const unsigned char* bytes, size_t len) {
  assert(len % 3 == 0);
  if (len == 0) return;
  append_written(out, len / 3 * 4, [&](char* o) { encode(o, bytes, len); });
}

}  // namespace qm::terminal
