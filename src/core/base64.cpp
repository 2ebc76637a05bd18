#include "core/base64.h"

#include <array>
#include <cstdint>

#include "core/text.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QM_BASE64_AVX2 1
#endif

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

#if defined(QM_BASE64_AVX2)
// Terminal output and screen frames go through here by the megabyte: 24 bytes
// or 32 characters a step where the processor has AVX2 (asked once).
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) size_t encode_avx2(char* out, const unsigned char* in, size_t len) {
  // Each lane takes 12 bytes; for every group a b c it arranges b a c b, so
  // that the two multiplies below can move the four 6-bit fields into place.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its character, picked by the value's class.
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t done = 0;
  // The second load reads 4 bytes past the 24 a step uses.
  for (; done + 28 <= len; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t0, t1);
    // Class: 13 for A-Z (0..25), 0 for a-z (26..51), 1..12 for the rest.
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

// Bytes within lo..hi. Signed compares: bytes from 0x80 up are negative and fall in no range.
__attribute__((target("avx2"), always_inline)) inline __m256i in_range(__m256i c, char lo, char hi) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

// Decodes whole 32-character blocks of `groups` padding-free groups. Answers
// the groups decoded; `bad` is set when a block holds a byte outside the alphabet.
__attribute__((target("avx2"))) size_t decode_avx2(char* out, const unsigned char* in, size_t groups, bool& bad) {
  size_t done = 0;
  for (; done + 8 <= groups; done += 8, in += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i upper = in_range(c, 'A', 'Z'), lower = in_range(c, 'a', 'z'), digit = in_range(c, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1) {
      bad = true;
      return done;
    }
    __m256i offset = _mm256_and_si256(upper, _mm256_set1_epi8(-65));
    offset = _mm256_or_si256(offset, _mm256_and_si256(lower, _mm256_set1_epi8(-71)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(digit, _mm256_set1_epi8(4)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(plus, _mm256_set1_epi8(19)));
    offset = _mm256_or_si256(offset, _mm256_and_si256(slash, _mm256_set1_epi8(16)));
    const __m256i values = _mm256_add_epi8(c, offset);
    // Four 6-bit values to one 24-bit number per 32 bits, its top byte first after the shuffle.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i joined = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(joined));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(joined, 1));
  }
  return done;
}
#endif

}  // namespace

size_t base64_encode_bulk([[maybe_unused]] char* out, [[maybe_unused]] const unsigned char* in,
                          [[maybe_unused]] size_t len) {
#if defined(QM_BASE64_AVX2)
  if (have_avx2()) return encode_avx2(out, in, len);
#endif
  return 0;
}

namespace {

void encode_into(char* o, const unsigned char* in, size_t len) {
  size_t i = base64_encode_bulk(o, in, len);
  o += i / 3 * 4;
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

}  // namespace

void base64_encode_append(std::string& out, const void* data, size_t len) {
  const auto* in = static_cast<const unsigned char*>(data);
  append_written(out, base64_encoded_size(len), [&](char* o) { encode_into(o, in, len); });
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
  // Room for the last group too, so its bytes do not move the whole text.
  out.reserve(groups * 3);
  bool bad = false;
  // Every group but the last holds no padding: four lookups, three bytes, and
  // one check of the lot (an invalid character looks up as -1).
  append_written(out, (groups - 1) * 3, [&](char* o) {
    size_t g = 0;
#if defined(QM_BASE64_AVX2)
    if (have_avx2()) {
      g = decode_avx2(o, in, groups - 1, bad);
      if (bad) return;
      in += g * 4;
      o += g * 3;
    }
#endif
    int32_t any = 0;
    for (; g + 1 < groups; ++g, in += 4, o += 3) {
      const int32_t a = kReverse[in[0]], b = kReverse[in[1]], c = kReverse[in[2]], d = kReverse[in[3]];
      any |= a | b | c | d;
      const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
    }
    bad = any < 0;
  });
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
