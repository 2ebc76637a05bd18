#include "core/base64.h"

#include <array>
#include <cstdint>

namespace qm {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kReverse = make_reverse();
}  // namespace

void base64_encode_append(std::string& out, const void* data, size_t len) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t start = out.size();
  out.resize(start + base64_encoded_size(len));
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  size_t rest = len - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes.data(), bytes.size());
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  std::string out;
  bool bad = false;
  // Every group but the last holds no padding: four lookups, three bytes, and
  // one check of the lot (an invalid character looks up as -1).
  // resize, not resize_and_overwrite: GCC 12's library gives the string its
  // capacity as length when it had to grow it.
  out.resize((groups - 1) * 3);
  {
    char* o = out.data();
    int32_t any = 0;
    for (size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
      const int32_t a = kReverse[in[0]], b = kReverse[in[1]], c = kReverse[in[2]], d = kReverse[in[3]];
      any |= a | b | c | d;
      const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
    }
    bad = any < 0;
  }
  if (bad) return fail("invalid base64 text");
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    unsigned char c = in[k];
    if (c == '=' && k >= 2) {
      v[k] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || kReverse[c] < 0) return fail("invalid base64 text");
    v[k] = kReverse[c];
  }
  uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
  out.push_back(static_cast<char>(n >> 16));
  if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
  if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  return out;
}

}  // namespace qm
