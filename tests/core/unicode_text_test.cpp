#include "core/unicode_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r", "x"},
      {"\u00a0\u2003path\u3000\u2029", "path"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
      {"\xff  ", "\xff"},  // ill-formed bytes count as text
      {"a\u00a0 \t", "a"},  // wide white space behind ASCII white space
      {" a\u3000b\u00a0", "a\u3000b"},
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence at the end is text
      {"x\xe3\x80 ", "x\xe3\x80"},
      {"\xc2 ", "\xc2"},
      {"\xe2\x80\x83 \r\n", ""},  // U+2003 then ASCII
      {"v\xe2\x80\xa8\xe2\x80", "v\xe2\x80\xa8\xe2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeText, SplitsAtRunsOfWhiteSpace) {
  auto pieces = split_unicode_white_space("  claude\u00a0 --x\t\"a b\"  ");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], "claude");
  EXPECT_EQ(pieces[1], "--x");
  EXPECT_EQ(pieces[2], "\"a");
  EXPECT_EQ(pieces[3], "b\"");
  EXPECT_TRUE(split_unicode_white_space(" \n ").empty());
}

TEST(UnicodeText, LossyDecodingReplacesEachMaximalBadSequence) {
  EXPECT_EQ(to_lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(to_lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(to_lossy_utf8("a\xe2\x82z"), "a\xef\xbf\xbdz");
  // An encoded surrogate is ill-formed: each byte after the lead byte is its own fault.
  EXPECT_EQ(to_lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(UnicodeText, StrictUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"", true}, {"plain", true}, {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
           {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
           {"\xf4\x90\x80\x80", false},   // past U+10FFFF
           {"\xc0\xaf", false},           // overlong "/"
           {"\xe0\x80\xaf", false},       // overlong
           {"\xed\xa0\x80", false},       // surrogate
           {"\xc3", false},               // cut short
           {"\xe2\x82", false},           // cut short
           {"a\x80", false},              // stray continuation
           {"\xff", false},
       })
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// The word-at-a-time run must see a high byte at every position, also in the tail.
TEST(UnicodeText, AsciiIsNoByteAboveSevenF) {
  EXPECT_TRUE(is_ascii(""));
  for (size_t size = 1; size <= 20; ++size) {
    EXPECT_TRUE(is_ascii(std::string(size, '\x7f'))) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii(text)) << size << " " << at;
    }
  }
}

// The well-formed byte sequences table read literally: each lead byte allows
// one range for the second byte and 80..BF after it. An ill-formed sequence
// spans its maximal subpart (at least one byte).
Utf8Char decode_by_table(std::string_view s, size_t pos) {
  struct Row {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  for (const Row& row : kRows) {
    if (b(0) < row.lead_lo || b(0) > row.lead_hi) continue;
    if (row.length == 1) return {b(0), 1, true};
    char32_t cp = b(0) & (0x7F >> row.length);
    for (size_t i = 1; i < row.length; ++i) {
      const unsigned char lo = i == 1 ? row.second_lo : 0x80, hi = i == 1 ? row.second_hi : 0xBF;
      if (pos + i >= s.size() || b(i) < lo || b(i) > hi) return {0, i, false};
      cp = cp << 6 | (b(i) & 0x3F);
    }
    return {cp, row.length, true};
  }
  return {0, 1, false};
}

TEST(UnicodeText, DecodesEveryLeadAndSecondByteAsTheTableSays) {
  // Every first and second byte, later bytes from the edges of each range,
  // and every cut-off length.
  const unsigned char later[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  size_t mismatches = 0;
  for (unsigned b0 = 0; b0 < 256; ++b0)
    for (unsigned b1 = 0; b1 < 256; ++b1)
      for (unsigned char b2 : later)
        for (unsigned char b3 : later) {
          const char bytes[] = {'x', static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                                static_cast<char>(b3)};
          for (size_t len = 2; len <= sizeof bytes; ++len) {
            const std::string_view s(bytes, len);
            const Utf8Char got = decode_utf8_at(s, 1), want = decode_by_table(s, 1);
            if (got.valid == want.valid && got.length == want.length && got.code_point == want.code_point) continue;
            if (++mismatches <= 5)
              ADD_FAILURE() << testing::PrintToString(std::string(s.substr(1))) << ": got " << got.valid << '/'
                            << got.length << '/' << static_cast<uint32_t>(got.code_point) << ", want " << want.valid
                            << '/' << want.length << '/' << static_cast<uint32_t>(want.code_point);
          }
        }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace qm
