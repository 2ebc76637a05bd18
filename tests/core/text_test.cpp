/*
 * Tests the small text helpers: trimming by a given byte set, appending through a callback that
 * writes in place, hex output and the wording of system errors.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.h"
#include "core/text.h"

namespace qm {

TEST(AsciiTrim, TakesOnlyTheGivenBytesOffTheEnds) {
  struct Case {
    std::string_view text, set, both, start, end;
  };
  // In the fourth row the set lacks carriage return and newline, so they stop the trimming at the
  // end and shield the blank before them.
  const Case cases[] = {
      {"", kAsciiSpace, "", "", ""},
      {" \t\r\n\v\f", kAsciiSpace, "", "", ""},
      {"\t a b \r\n", kAsciiSpace, "a b", "a b \r\n", "\t a b"},
      {"\t a b \r\n", " \t", "a b \r\n", "a b \r\n", "\t a b \r\n"},
      {"x", kAsciiSpace, "x", "x", "x"},
      // Non-ASCII white space (U+00A0) is content here.
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.text, c.set), c.both) << c.text;
    EXPECT_EQ(trim_ascii_start(c.text, c.set), c.start) << c.text;
    EXPECT_EQ(trim_ascii_end(c.text, c.set), c.end) << c.text;
  }
}

TEST(AppendWritten, LengthIsWhatWasAskedWhetherOrNotTheStringGrows) {
  // Growing from a short string (inline storage), from a full heap string,
  // and within capacity already reserved: the length must never be the capacity.
  for (size_t reserve : {size_t{0}, size_t{40}, size_t{4096}}) {
    std::string text = "ab";
    text.reserve(reserve);
    for (size_t add : {size_t{0}, size_t{1}, size_t{13}, size_t{100}, size_t{1000}}) {
      const std::string before = text;
      append_written(text, add, [&](char* out) {
        // Each byte depends on its position in the whole text: position 2 gets c, position 27 gets
        // b. The initial "ab" fits the same pattern, so the check below can run over every new
        // byte and notice one written at a wrong offset.
        for (size_t i = 0; i < add; ++i) out[i] = static_cast<char>('a' + (before.size() + i) % 26);
      });
      ASSERT_EQ(text.size(), before.size() + add) << "reserve " << reserve << " add " << add;
      EXPECT_EQ(text.compare(0, before.size(), before), 0);
      for (size_t i = before.size(); i < text.size(); ++i) ASSERT_EQ(text[i], 'a' + i % 26);
      EXPECT_EQ(text.c_str()[text.size()], '\0');
    }
  }
}

TEST(Hex, TwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  const std::uint8_t bytes[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(hex_encode(bytes), "dead01");
  std::string out = "%";
  // The flag asks for upper-case digits; without it they are lower-case.
  append_hex_byte(out, 0xab, true);
  append_hex_byte(out, 0x0c);
  EXPECT_EQ(out, "%AB0c");
}

TEST(OsErrorSentence, NamesTheSystemTextAndNumber) {
  EXPECT_EQ(os_error_sentence(ENOENT), "No such file or directory (os error 2)");
  // os_text gives the system's sentence without the call's name, and falls back to the message for
  // an error that has no system number.
  EXPECT_EQ(Error::from_syscall("open", EACCES).os_text(), "Permission denied (os error 13)");
  EXPECT_EQ(Error("plain words").os_text(), "plain words");
}

}  // namespace qm
