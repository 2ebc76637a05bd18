/*
 * Checks the block comparisons that answer with one bit per byte, where bit i stands for byte i.
 * Blocks are filled with 'a' except for one varied byte, so each expected mask is built from two
 * parts: the bit of that byte and the bits of the rest.
 */
#include "core/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Every byte value at every position, against the plain comparisons.
TEST(ByteScan, MasksMatchBytewiseTests) {
  struct Range { unsigned char lo, hi; };
  const Range ranges[] = {{0x20, 0x7E}, {0x00, 0xFF}, {0x00, 0x00}, {0x80, 0xFF}, {0x30, 0x39}, {0xFF, 0xFF}};
  for (int value = 0; value < 256; ++value) {
    for (size_t at = 0; at < ByteBlock::kSize; ++at) {
      std::string bytes(ByteBlock::kSize, 'a');
      bytes[at] = static_cast<char>(value);
      const ByteBlock block(bytes.data());
      const auto b = static_cast<unsigned char>(value);
      // For at = 3 this is 0xFFF7: every position but the varied one.
      const uint32_t others_a = ~(uint32_t{1} << at) & 0xFFFF;
      EXPECT_EQ(block.equal(static_cast<char>(value)), value == 'a' ? 0xFFFFu : uint32_t{1} << at) << value;
      EXPECT_EQ(block.equal('a'), value == 'a' ? 0xFFFFu : others_a) << value;
      EXPECT_EQ(block.high(), b >= 0x80 ? uint32_t{1} << at : 0u) << value;
      for (const Range& r : ranges) {
        const bool a_out = 'a' < r.lo || 'a' > r.hi;
        const bool b_out = b < r.lo || b > r.hi;
        // With '5' at position 0 and the range 0x30 to 0x39, the fifteen 'a' bytes lie outside and
        // '5' inside, giving 0xFFFE.
        const uint32_t expected = (a_out ? others_a : 0u) | (b_out ? uint32_t{1} << at : 0u);
        EXPECT_EQ(block.outside(r.lo, r.hi), expected) << value << " in " << int(r.lo) << ".." << int(r.hi);
      }
    }
  }
}

// The text fills one block exactly. Colons at 10 and 11 set two bits and the lower one wins; the
// space at 5 comes before both as the first byte outside a to z.
TEST(ByteScan, FirstInMaskIsTheLowestByte) {
  const std::string bytes = "plain text::here";
  const ByteBlock block(bytes.data());
  EXPECT_EQ(first_in_mask(block.equal(':')), 10u);
  EXPECT_EQ(first_in_mask(block.outside('a', 'z')), 5u);
}

}  // namespace
}  // namespace qm
