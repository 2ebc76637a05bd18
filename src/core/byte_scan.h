#pragma once
// Sixteen bytes of text looked at in one step, for scans that run over every
// byte a terminal prints: each test gives a mask with bit i set for byte i.
// SSE2 where the compiler has it (every x86-64), a plain loop elsewhere.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {

class ByteBlock {
 public:
  static constexpr size_t kSize = 16;

  // The 16 bytes from `p`; all of them must be readable.
  explicit ByteBlock(const char* p) {
#if defined(__SSE2__)
    v_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
    std::memcpy(b_, p, kSize);
#endif
  }

  // Bytes equal to `c`.
  uint32_t equal(char c) const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v_, _mm_set1_epi8(c))));
#else
    return each([c](unsigned char b) { return b == static_cast<unsigned char>(c); });
#endif
  }

  // Bytes from 0x80 up (not ASCII).
  uint32_t high() const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(v_));
#else
    return each([](unsigned char b) { return b >= 0x80; });
#endif
  }

  // Bytes outside lo..hi, compared unsigned.
  uint32_t outside(unsigned char lo, unsigned char hi) const {
#if defined(__SSE2__)
    // Shifted down by `lo`, a byte in range is at most hi - lo.
    const __m128i shifted = _mm_sub_epi8(v_, _mm_set1_epi8(static_cast<char>(lo)));
    const __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))), shifted);
    return ~static_cast<uint32_t>(_mm_movemask_epi8(in)) & 0xFFFF;
#else
    return each([lo, hi](unsigned char b) { return b < lo || b > hi; });
#endif
  }

 private:
#if defined(__SSE2__)
  __m128i v_;
#else
  template <typename Test>
  uint32_t each(Test test) const {
    uint32_t mask = 0;
    for (size_t i = 0; i < kSize; ++i)
      if (test(b_[i])) mask |= uint32_t{1} << i;
    return mask;
  }
  unsigned char b_[kSize];
#endif
};

// The index of the lowest set bit of a nonzero block mask.
inline size_t first_in_mask(uint32_t mask) { return static_cast<size_t>(std::countr_zero(mask)); }

}  // namespace qm
