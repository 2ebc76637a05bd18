#include "testing/terminal_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::testing {
namespace {

struct Line {
  std::string text;
  bool redraw;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{\"" << l.text << "\", " << l.redraw << "}"; }

struct Collect : LineReceiver {
  std::vector<Line> lines;
  void observe_line(const TerminalLine& line) override { lines.push_back({std::string(line.text), line.redraw}); }
};

// Lines delivered after each chunk, then at finish.
struct Case {
  const char* what;
  std::vector<std::string> chunks;
  std::vector<std::vector<Line>> after_chunk;
  std::vector<Line> at_finish;
};

TEST(TerminalLineDecoder, SampleTable) {
  const std::string esc = "\x1b";
  const Case cases[] = {
      {"a line end in the next chunk", {"ab", "\r\ncd"}, {{}, {{"ab", false}}}, {{"cd", false}}},
      {"a character split over chunks", {"x\xE2", "\x82\xAC\n"}, {{}, {{"x€", false}}}, {}},
      {"a four-byte character split three ways", {"\xF0\x9F", "\x98", "\x80y\n"}, {{}, {}, {{"😀y", false}}}, {}},
      {"an invalid byte", {"a\xFF" "b\n"}, {{{"a\uFFFD" "b", false}}}, {}},
      {"maximal subparts", {"\xE2\x82" "A\xF0\x9F\x98\n"}, {{{"\uFFFD" "A\uFFFD", false}}}, {}},
      {"a lone lead byte at the end", {"a\xE2"}, {{}}, {{"a\uFFFD", false}}},
      {"a waiting byte that turns out invalid", {"a\xE2", "b\n"}, {{}, {{"a\uFFFD" "b", false}}}, {}},
      {"backspace", {"abc\b\bd\n\bx\n"}, {{{"ad", false}, {"x", false}}}, {}},
      {"carriage returns end lines", {"50%\r75%\r100%\n"}, {{{"50%", false}, {"75%", false}, {"100%", false}}}, {}},
      {"blank lines are dropped", {" \t \r\n\u00a0\n"}, {{}}, {}},
      {"colour and title sequences vanish", {"a" + esc + "[31mb" + esc + "[0mc\n" + esc + "]0;title\x07z\n"},
       {{{"abc", false}, {"z", false}}}, {}},
      {"an OSC ended by ESC backslash", {"a" + esc + "]2;t" + esc + "\\b\n"}, {{{"ab", false}}}, {}},
      {"a sequence across chunks", {"a" + esc, "[3", "1mb\n"}, {{}, {}, {{"ab", false}}}, {}},
      {"clear and home mark the chunk's lines", {esc + "[2J" + esc + "[Ha\nb\n", "c\n"},
       {{{"a", true}, {"b", true}}, {{"c", false}}}, {}},
      {"synchronized output keeps the mark across chunks",
       {esc + "[?2026h" + esc + "[2Ja\n", "b\n", "c" + esc + "[?2026l", "d\n"},
       {{{"a", true}}, {{"b", true}}, {{"c", true}}, {{"d", false}}}, {}},
      {"cursor position other than home", {"a" + esc + "[5;1Hb\n"}, {{{"a", false}, {"b", false}}}, {}},
      {"home with 1;1 ends the line before the mark", {"a" + esc + "[1;1Hb\n"}, {{{"a", false}, {"b", true}}}, {}},
      {"f ends the line without a mark", {"a" + esc + "[2;2fb\n"}, {{{"a", false}, {"b", false}}}, {}},
      {"erase in line and cursor moves change nothing", {"a" + esc + "[2Kb" + esc + "[3Cc\n"}, {{{"abc", false}}}, {}},
      {"only the last 32 parameter characters count",
       {"a" + esc + "[" + std::string(40, ';') + "1;1Hb\n"}, {{{"a", false}, {"b", false}}}, {}},
      {"an unterminated line at finish", {"tail"}, {{}}, {{"tail", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalLineDecoder decoder;
    Collect out;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      out.lines.clear();
      decoder.push(c.chunks[i], out);
      EXPECT_EQ(out.lines, c.after_chunk[i]) << "after chunk " << i;
    }
    out.lines.clear();
    decoder.finish(out);
    EXPECT_EQ(out.lines, c.at_finish);
  }
}

TEST(TerminalLineDecoder, CutsLongLinesAtTheWidthLimit) {
  TerminalLineDecoder decoder;
  Collect out;
  decoder.push(std::string(16384, 'a'), out);
  EXPECT_TRUE(out.lines.empty());
  decoder.push(std::string(3616, 'b'), out);  // 20,000 characters in all
  ASSERT_EQ(out.lines.size(), 1u);
  std::string first(16384, 'a');
  first.push_back('b');
  EXPECT_EQ(out.lines[0].text, first);
  decoder.finish(out);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1].text, std::string(3615, 'b'));

  // Characters beyond U+FFFF count two units.
  TerminalLineDecoder wide;
  Collect wide_out;
  std::string emoji;
  for (int i = 0; i < 8192; ++i) emoji += "😀";
  wide.push(emoji, wide_out);
  EXPECT_TRUE(wide_out.lines.empty());
  wide.push("é", wide_out);
  ASSERT_EQ(wide_out.lines.size(), 1u);
  EXPECT_EQ(wide_out.lines[0].text, emoji + "é");
  // Backspace takes one character off, with its width.
  wide.push("ab\b\n", wide_out);
  ASSERT_EQ(wide_out.lines.size(), 2u);
  EXPECT_EQ(wide_out.lines[1].text, "a");
}

TEST(TerminalLineDecoder, ByteByByteMatchesOneChunk) {
  const std::string text = "\x1b[1mTAP version 13\x1b[0m\r\nok 1 - ✓ caf\xC3\xA9\r\n\xFF\xE2\x82zz\x1b]0;t\x07q\n";
  TerminalLineDecoder whole, bytes;
  Collect a, b;
  whole.push(text, a);
  whole.finish(a);
  for (char ch : text) bytes.push(std::string(1, ch), b);
  bytes.finish(b);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.lines.size(), 3u);
}

}  // namespace
}  // namespace qm::testing
