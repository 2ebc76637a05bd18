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

}  // namespace
}  // namespace qm
