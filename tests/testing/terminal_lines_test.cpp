/*
 * Checks how a decoder turns terminal output, pushed in chunks, into text lines that carry a
 * redraw mark. Written tables fix the rules first; then random output goes through both the
 * decoder and ModelDecoder, a slow version of the same rules, and the results must be equal.
 * Generators build the output, random_chunks cuts it and decoded_whole gives the uncut result. A
 * change to a rule has to be made in the decoder and the model together, or the random cases fail.
 * Seeds are fixed, so with the same standard library a failing round comes back under the same
 * number.
 */
#include "testing/terminal_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/unicode_text.h"

namespace qm::testing {
namespace {

// A delivered line with text of its own, so it can be kept and compared after the call that
// delivered it. Equality covers the mark as well as the text.
struct Line {
  std::string text;
  bool redraw;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{\"" << l.text << "\", " << l.redraw << "}"; }

// Appends and never clears: a test that wants the lines of one push empties the vector itself.
struct Collect : LineReceiver {
  std::vector<Line> lines;
  void observe_line(const TerminalLine& line) override { lines.push_back({std::string(line.text), line.redraw}); }
};

// Lines delivered after each chunk, then at finish.
struct Case {
  const char* what;
  std::vector<std::string> chunks;
  // Needs one entry for each chunk, even an empty one, since the loop below indexes it by the
  // chunk's number.
  std::vector<std::vector<Line>> after_chunk;
  std::vector<Line> at_finish;
};

TEST(TerminalLineDecoder, SampleTable) {
  const std::string esc = "\x1b";
  // An inner {} is a chunk that delivers nothing. "Maximal subparts" means that the cut E2 82
  // before 'A' becomes one U+FFFD and not two. In the row of 40 semicolons the kept 32 characters
  // are 29 semicolons and "1;1", which is not equal to "1;1", so the line ends but no mark is set.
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
      // Test harnesses reset colours with "ESC ( B ESC [ m": the charset's letter is no text.
      {"a charset designation vanishes whole", {"test a ... " + esc + "[32mok" + esc + "(B" + esc + "[m\n"},
       {{{"test a ... ok", false}}}, {}},
      {"a designation across chunks", {"a" + esc, "(", "0b" + esc + "$)B" + "c\n"}, {{}, {}, {{"abc", false}}}, {}},
      // Only a final byte ends a sequence with intermediates. A control character
      // inside it acts as in a terminal and the sequence goes on; ESC starts a new one.
      {"a line feed after an intermediate ends the line",
       {"test a ... ok" + esc + "(\n0test b ... ok\n"}, {{{"test a ... ok", false}, {"test b ... ok", false}}}, {}},
      {"the byte after the line feed is the final one", {"a" + esc + "(\nBb\n"}, {{{"a", false}, {"b", false}}}, {}},
      {"an ESC after an intermediate starts a sequence", {"x" + esc + "(" + esc + "[31mred\n"}, {{{"xred", false}}}, {}},
      {"a carriage return after intermediates", {"a" + esc + "$)\rBb\n"}, {{{"a", false}, {"b", false}}}, {}},
      {"a backspace after an intermediate", {"ab" + esc + "(\bBc\n"}, {{{"ac", false}}}, {}},
      {"other controls, DEL and non-ASCII wait for the final byte",
       {"a" + esc + "(\x01\x7f\xc3\xa9" "Bb\n"}, {{{"ab", false}}}, {}},
      {"an ESC after an intermediate across chunks", {"x" + esc + "(", esc, "[1mred\n"}, {{}, {}, {{"xred", false}}}, {}},
      {"a line feed after an intermediate across chunks", {"a" + esc + " ", "\n", "Bb\n"},
       {{}, {{"a", false}}, {{"b", false}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalLineDecoder decoder;
    Collect out;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Cleared before every push, so a line delivered a chunk too early or too late fails the
      // case.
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
  // 16384 characters fill the line exactly, and a full line is not yet cut.
  decoder.push(std::string(16384, 'a'), out);
  EXPECT_TRUE(out.lines.empty());
  decoder.push(std::string(3616, 'b'), out);  // 20,000 characters in all
  ASSERT_EQ(out.lines.size(), 1u);
  // The cut comes after the character that passes the limit, so the first line has 16385
  // characters. Of the 3616 'b' one went with it and 3615 are left for the finish.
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
  // 8192 characters of two units make 16384, again exactly full, so the "é" that follows is the
  // one that causes the cut and is part of the line.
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
  // Gives three lines. In the last, FF and the cut E2 82 become one U+FFFD each and the title
  // vanishes, which leaves two replacement characters and "zzq".
  const std::string text = "\x1b[1mTAP version 13\x1b[0m\r\nok 1 - ✓ caf\xC3\xA9\r\n\xFF\xE2\x82zz\x1b]0;t\x07q\n";
  TerminalLineDecoder whole, bytes;
  Collect a, b;
  whole.push(text, a);
  whole.finish(a);
  // Every sequence and every character of several bytes is cut at each possible place here.
  for (char ch : text) bytes.push(std::string(1, ch), b);
  bytes.finish(b);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.lines.size(), 3u);
}

// The decoder's rules applied one character at a time, with no shortcuts:
// the reference its faster paths must agree with.
class ModelDecoder {
 public:
  // Bytes kept from the last chunk are put in front, so a character split between chunks is
  // decoded as one piece.
  void push(std::string_view chunk, std::vector<Line>& out) {
    const std::string bytes = pending_ + std::string(chunk);
    pending_.clear();
    for (size_t pos = 0; pos < bytes.size();) {
      const Utf8Char c = decode_utf8_at(bytes, pos);
      const auto lead = static_cast<unsigned char>(bytes[pos]);
      // An incomplete character waits only if it reaches the end of the input and its first byte
      // can begin a longer one, C2 to F4. A final E2 is therefore held back, while a final FF
      // becomes U+FFFD at once.
      if (!c.valid && pos + c.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        pending_ = bytes.substr(pos);
        break;
      }
      if (c.valid) step(c.code_point, bytes.substr(pos, c.length), out);
      else step(0xFFFD, "\uFFFD", out);
      // For ill-formed input the length covers the bytes that one U+FFFD stands for, so E2 82
      // before 'A' is passed in a single step.
      pos += c.length;
    }
    // The mark lasts to the end of its chunk, unless synchronized output is on and carries it into
    // the next.
    if (!synchronized_) redraw_ = false;
  }
  void finish(std::vector<Line>& out) {
    // The waiting bytes, up to three, become a single U+FFFD. It is added without going through
    // step, so it joins the line even inside an unfinished sequence.
    if (!pending_.empty()) line_ += "\uFFFD";
    pending_.clear();
    end_line(out);
  }

 private:
  void step(char32_t c, const std::string& raw, std::vector<Line>& out) {
    // State 0 is text, 1 follows an ESC, 2 is inside ESC [, 3 is inside a title begun by ESC ], 4
    // follows an ESC in that title, and 5 follows an intermediate byte such as the "(" of ESC ( B.
    switch (state_) {
      case 0:
        if (c == '\b') {
          // Backspace does not reach back into a line that has already ended.
          if (line_.empty()) return;
          // Steps back over continuation bytes to the start of the last character. For "aé", bytes
          // 61 C3 A9, it goes from A9 to C3, and the resize leaves "a".
          size_t last = line_.size() - 1;
          while (last > 0 && (static_cast<unsigned char>(line_[last]) & 0xC0) == 0x80) --last;
          // Four bytes in UTF-8 means a character beyond U+FFFF, which was counted as two.
          width_ -= line_.size() - last == 4 ? 2 : 1;
          line_.resize(last);
        } else if (c == '\r' || c == '\n') {
          // Both characters end a line. For CR LF the LF meets an empty line, which end_line
          // drops, so the pair gives one line.
          end_line(out);
        } else if (c == 0x1B) {
          state_ = 1;
        } else if (c == '\t' || c >= 0x20) {
          // DEL is above 0x20 and stays as text; control characters not named in this state are
          // dropped.
          line_ += raw;
          width_ += c >= 0x10000 ? 2 : 1;
          // Tested after the character was added, so the line that is cut includes it.
          if (width_ > TerminalLineDecoder::kMaxLineWidth) end_line(out);
        }
        return;
      case 1:
        // Any other character after ESC is swallowed and text goes on, so ESC M leaves nothing
        // behind. A second ESC is swallowed in the same way and starts no new sequence.
        state_ = c == '[' ? 2 : c == ']' ? 3 : c >= 0x20 && c <= 0x2F ? 5 : 0;
        params_.clear();
        return;
      case 5:
        if (c >= 0x30 && c <= 0x7E) {
          state_ = 0;
        } else if (c == 0x1B) {
          state_ = 1;
        } else if (c < 0x20) {
          // The control character is handled as in plain text, then the sequence goes on. ESC was
          // taken out above, so the nested call cannot leave another state that the next line
          // would overwrite.
          state_ = 0;
          step(c, raw, out);
          state_ = 5;
        }
        return;
      case 2:
        if (c >= 0x40 && c <= 0x7E) {
          state_ = 0;
          sequence_end(c, out);
        } else {
          // Whatever is not a final byte counts as a parameter, a line feed or an ESC included.
          // "ESC [ 3 LF 1 m" therefore ends no line, unlike a line feed after an intermediate.
          params_.push_back(c);
          // Keeps the last 32 characters, so a long sequence is compared by its end and matches
          // none of the short forms.
          if (params_.size() > 32) params_.erase(0, 1);
        }
        return;
      case 3:
        if (c == 0x07) state_ = 0;
        else if (c == 0x1B) state_ = 4;
        return;
      case 4:
        // Only a backslash directly after the ESC ends the title. Anything else returns to it, so
        // even a BEL is swallowed here.
        state_ = c == '\\' ? 0 : 3;
        return;
    }
  }
  void sequence_end(char32_t c, std::vector<Line>& out) {
    if (c == 'H') {
      // The line ends before the mark is set, so "a", then home, then "b" gives "a" unmarked and
      // "b" marked.
      end_line(out);
      if (params_.empty() || params_ == U"1;1") redraw_ = true;
    } else if (c == 'J') {
      // Clearing does not end the line, so text already on it gets the mark as well.
      if (params_ == U"2" || params_ == U"3") redraw_ = true;
    } else if (c == 'f') {
      end_line(out);
    }
    // Runs after the checks above for any final byte, and every one but 'h' switches the mode off.
    if (params_ == U"?2026") {
      synchronized_ = c == 'h';
      if (c != 'h') {
        // The order matters: text printed in synchronized mode goes out with the mark it had, and
        // only then is the mark cleared.
        end_line(out);
        redraw_ = false;
      }
    }
  }
  void end_line(std::vector<Line>& out) {
    width_ = 0;
    // A line of nothing but white space is dropped, while others go out untrimmed. The mark is
    // left alone, so it also covers the lines that follow in the chunk.
    if (!line_.empty() && !trim_unicode_white_space(line_).empty()) out.push_back({line_, redraw_});
    line_.clear();
  }

  // pending_ holds the bytes of a character still incomplete at a chunk's end, and line_ the text
  // so far, with the sequences already removed.
  std::string pending_, line_;
  // Holds code points and not bytes, so a character of several bytes takes one of the 32 places.
  std::u32string params_;
  uint64_t width_ = 0;
  bool redraw_ = false, synchronized_ = false;
  int state_ = 0;
};

// Terminal output made of the fragments that steer the decoder's paths: colours
// and other sequences (some cut by a chunk end or by a control byte), UTF-8
// well- and ill-formed, white space, backspace, and runs long enough to reach
// the width limit with a wide character across it.
std::string random_output(std::mt19937& rng) {
  // Fragments are joined blindly, so a lone ESC or "ESC [" takes its meaning from what happens to
  // follow. The zero byte is built by count, since a literal would end at it and give an empty
  // string.
  static const std::vector<std::string> fragments = {
      "word", "a longer run of plain printable text, past sixteen bytes", " ", "  ", "\t", "\x7f", "\r", "\n",
      "\r\n", "\b", "\b\b", "\x1b[0m", "\x1b[32m", "\x1b[1;31m", "\x1b[2J", "\x1b[3J", "\x1b[H", "\x1b[1;1H",
      "\x1b[5;1H", "\x1b[2;2f", "\x1b[?2026h", "\x1b[?2026l", "\x1b[?2026m", "\x1b[2K", "\x1b[?25l",
      "\x1b[" + std::string(40, ';') + "1;1H", "\x1b[3\n1m", "\x1b]0;title\x07", "\x1b]2;t\x1b\\", "\x1b", "\x1b[",
      "\x1bM", "\x1b(B", "\x1b$)", "(", "\x01", std::string(1, '\0'), "é", "€", "▸", "✓", "😀", "\u00a0", "\u2003", "\xff", "\x80", "\xe2\x82", "\xf0\x9f\x98",
      "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xf5\x80"};
  std::string out;
  const int count = std::uniform_int_distribution<int>(1, 400)(rng);
  for (int i = 0; i < count; ++i) {
    const int pick = std::uniform_int_distribution<int>(0, 399)(rng);
    // One pick in 400 adds a run that ends 0 to 40 characters short of the limit, so the fragments
    // after it decide where the cut falls.
    if (pick == 0) {
      out += std::string(16384 - std::uniform_int_distribution<int>(0, 40)(rng), 'a');
    } else if (pick == 1) {
      // Each character counts two, so 8192 of them fill a line.
      for (int k = 8192 - std::uniform_int_distribution<int>(0, 20)(rng); k > 0; --k) out += "😀";
    } else {
      out += fragments[std::uniform_int_distribution<size_t>(0, fragments.size() - 1)(rng)];
    }
  }
  return out;
}

TEST(TerminalLineDecoder, AgreesWithOneCharacterAtATimeOnAnyChunking) {
  std::mt19937 rng(4321);
  for (int round = 0; round < 600; ++round) {
    const std::string text = random_output(rng);
    // Chunks of every size from one byte up, also cutting sequences and characters.
    const size_t most = std::uniform_int_distribution<size_t>(0, 2)(rng) == 0 ? 8 : 5000;
    // The pieces are views into text, which has to outlive them.
    std::vector<std::string_view> chunks;
    for (size_t at = 0; at < text.size();) {
      const size_t size = std::uniform_int_distribution<size_t>(1, most)(rng);
      // substr shortens the last piece. The position may then pass the end, which stops the loop.
      chunks.push_back(std::string_view(text).substr(at, size));
      at += size;
    }
    TerminalLineDecoder decoder;
    ModelDecoder model;
    Collect got;
    std::vector<Line> want;
    for (size_t i = 0; i < chunks.size(); ++i) {
      decoder.push(chunks[i], got);
      model.push(chunks[i], want);
      // Compared after every chunk and not just at the end, so a line held back too long is found
      // as well.
      ASSERT_EQ(got.lines, want) << "round " << round << ", after chunk " << i;
      got.lines.clear();
      want.clear();
    }
    decoder.finish(got);
    model.finish(want);
    ASSERT_EQ(got.lines, want) << "round " << round << " at finish";
  }
}

// Output that keeps the decoder inside one state for long: control sequences
// with thousands of parameter characters (some with controls or UTF-8 among
// them), long titles ended by BEL, by ESC backslash or not at all, runs of
// wide characters, backspace between fragments, and the sequences that end a
// line or mark it, with parameter counts around the 32 that are kept.
std::string long_sequence_output(std::mt19937& rng) {
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps around for zero.
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<std::string> chars = {"a", "Z", " ", "\t", "\x7f", "é", "ß", "€", "✓", "▸", "😀", "\u00a0",
                                                 "\u2003", "\xff", "\x80", "\xc0\xaf", "\xe2\x82", "\xf0\x9f\x98",
                                                 "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xf5\x80", "\xe0\x80\xaf"};
  static const std::vector<std::string> marks = {"\x1b[H", "\x1b[1;1H", "\x1b[2J", "\x1b[3J", "\x1b[?2026h",
                                                 "\x1b[?2026l", "\x1b[2;2f", "\x1b[5;1H", "\x1b[0m", "\x1b[32m",
                                                 "\x1b[", "\x1b", "\x1b]", "\x1bM", "\r", "\n", "\r\n", "\b", "\b\b"};
  const std::string param_chars = "0123456789;:<=>? !\"#$%&'()*+,-./";
  const std::string finals = "HJfhlmKCA@~`";
  std::string out;
  const size_t count = 1 + pick(60);
  for (size_t i = 0; i < count; ++i) {
    // The values 5 to 9 go to the default branch, so about half the pieces are short.
    switch (pick(10)) {
      case 0: {  // a control sequence, its parameters near 32 characters or far past them
        out += "\x1b[";
        // One time in three the length is 28 to 37, around the 32 that are kept; otherwise it is
        // anything up to 5999.
        const size_t length = pick(3) == 0 ? 28 + pick(10) : pick(6000);
        for (size_t k = 0; k < length; ++k) {
          const size_t r = pick(400);
          if (r == 0) out += "\n";
          else if (r == 1) out += "\x1b";
          else if (r == 2) out += chars[pick(chars.size())];
          else out += param_chars[pick(param_chars.size())];
        }
        // Half the sequences end in parameters that have a meaning alone. After 40 others, "2" is
        // only the last of the 32 kept and must not act as a clear.
        const size_t tail = pick(6);
        if (tail == 0) out += "?2026";
        else if (tail == 1) out += "1;1";
        else if (tail == 2) out += "2";
        // One sequence in eight gets no final byte here, so the next piece is read as more
        // parameters.
        if (pick(8) != 0) out += finals[pick(finals.size())];
        break;
      }
      case 1: {  // a title, which may hold anything but its end
        out += "\x1b]";
        const size_t length = pick(20000);
        for (size_t k = 0; k < length; ++k) {
          const size_t r = pick(300);
          // An ESC inside the title, alone or before a BEL, must not end it unless a backslash
          // comes next.
          if (r == 0) out += "\x1b";
          else if (r == 1) out += "\x1b\x07";
          else if (r < 40) out += chars[pick(chars.size())];
          else out += static_cast<char>('a' + pick(26));
        }
        // One title in five stays open and swallows what follows until something ends it.
        const size_t end = pick(5);
        if (end < 2) out += "\x07";
        else if (end < 4) out += "\x1b\\";
        break;
      }
      case 2: {  // a run of one character, sometimes long enough to reach the width limit
        const std::string& c = chars[pick(chars.size())];
        // A quarter of the runs have 16345 to 16384 characters. With a character that counts two,
        // such a run passes the limit well before its end.
        for (size_t k = pick(4) == 0 ? 16384 - pick(40) : pick(300); k > 0; --k) out += c;
        break;
      }
      case 3:
        out += std::string(pick(4) == 0 ? 16384 - pick(40) : pick(100), static_cast<char>('a' + pick(26)));
        break;
      case 4:  // short fragments between colours and backspaces
        // A colour or a backspace stands before every character, so few plain characters come in a
        // row.
        for (size_t k = pick(200); k > 0; --k) {
          out += pick(2) ? "\x1b[32m" : "\b";
          out += chars[pick(chars.size())];
          if (pick(3) == 0) out += "\x1b[0m ";
        }
        break;
      default:
        out += pick(2) ? marks[pick(marks.size())] : chars[pick(chars.size())];
    }
  }
  return out;
}

// Returns views into the text, so the caller must keep it alive. The first size drawn is an upper
// bound for the chunks, except 4096, which is used as the exact size.
std::vector<std::string_view> random_chunks(std::string_view text, std::mt19937& rng) {
  static const size_t largest[] = {1, 3, 8, 64, 4096, 20000};
  const size_t most = largest[std::uniform_int_distribution<size_t>(0, std::size(largest) - 1)(rng)];
  std::vector<std::string_view> chunks;
  for (size_t at = 0; at < text.size();) {
    const size_t size = most == 4096 ? 4096 : std::uniform_int_distribution<size_t>(1, most)(rng);
    chunks.push_back(text.substr(at, size));
    at += size;
  }
  return chunks;
}

// The lines of the text pushed whole, by the decoder and by the model.
std::pair<std::vector<Line>, std::vector<Line>> decoded_whole(const std::string& text) {
  // Both get the text in one push, so their marks can be compared too. The decoder's lines come
  // first in the pair, the model's second.
  TerminalLineDecoder decoder;
  ModelDecoder model;
  Collect got;
  std::vector<Line> want;
  decoder.push(text, got);
  decoder.finish(got);
  model.push(text, want);
  model.finish(want);
  return {got.lines, want};
}

// Leaves out the mark, which depends on where the chunks end. After a clear, "a" and "b" are both
// marked in one push, but "b" is not if it comes in the next chunk.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

TEST(TerminalLineDecoder, LongSequencesAgreeWithTheModelWholeAndChunked) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 400; ++round) {
    const std::string text = long_sequence_output(rng);
    // Whole, then in chunks: both as the model, and the same text either way
    // (the mark may differ, since it lasts only to a chunk's end).
    const auto [whole, whole_want] = decoded_whole(text);
    ASSERT_EQ(whole, whole_want) << "round " << round << ", whole";

    const auto chunks = random_chunks(text, rng);
    TerminalLineDecoder decoder;
    ModelDecoder model;
    Collect got;
    std::vector<Line> want, all;
    for (size_t i = 0; i < chunks.size(); ++i) {
      decoder.push(chunks[i], got);
      model.push(chunks[i], want);
      ASSERT_EQ(got.lines, want) << "round " << round << ", after chunk " << i << " of " << chunks.size();
      // Kept before the clearing, because the whole chunked result is compared with the uncut one
      // at the end.
      all.insert(all.end(), got.lines.begin(), got.lines.end());
      got.lines.clear();
      want.clear();
    }
    decoder.finish(got);
    model.finish(want);
    ASSERT_EQ(got.lines, want) << "round " << round << " at finish";
    all.insert(all.end(), got.lines.begin(), got.lines.end());
    ASSERT_EQ(texts(all), texts(whole)) << "round " << round << ", chunked against whole";
  }
}

// Output dense with colours and backspaces, as spinners, overstrikes and
// colour-every-character output print it, with what a block of it may not
// hold mixed in: other sequences and finals, an ESC without "[", controls,
// tabs and UTF-8 (backspaced over too), and lines that reach the width limit.
std::string dense_edit_output(std::mt19937& rng) {
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::vector<std::string> odd = {"\x1b[2J", "\x1b[H", "\x1b[1;1H", "\x1b[3;4f", "\x1b[?25l",
                                               "\x1b[?2026h", "\x1b[?2026l", "\x1b[2A", "\x1b[<m", "\x1b[3 q",
                                               "\x1b(B", "\x1bM", "\x1b]0;t\x07", "\x1b", "\x1b[", "\t", "\x7f",
                                               "\x01", "\r", "\n", "\r\n", "é", "😀", "\xff", "\xe2\x82"};
  const std::string params = "0123456789;:";
  std::string out;
  // One text in eight is meant to reach the width limit: it has more pieces and longer runs of
  // text, and line ends are left out.
  const bool long_lines = pick(8) == 0;
  const size_t pieces = 1 + pick(long_lines ? 12000 : 3000);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t r = pick(100);
    // Out of 100 pieces about 35 are sequences, 20 are backspaces, 37 are plain text and 8 are the
    // odd ones.
    if (r < 35) {
      out += "\x1b[";
      // Mostly 0 to 4 parameter characters; one time in six the bound rises to 19.
      for (size_t k = pick(pick(6) == 0 ? 20 : 5); k > 0; --k) out += params[pick(params.size())];
      out += pick(6) == 0 ? 'K' : 'm';
    } else if (r < 55) {
      out += std::string(1 + pick(pick(4) == 0 ? 6 : 2), '\b');
    } else if (r < 92) {
      // Covers 0x20 to 0x7F, so DEL appears among the printable characters.
      for (size_t k = 1 + pick(long_lines ? 40 : 6); k > 0; --k) out += static_cast<char>(0x20 + pick(0x60));
    } else {
      const std::string& piece = odd[pick(odd.size())];
      // Lines meant to reach the limit are not ended early.
      if (!long_lines || (piece != "\r" && piece != "\n" && piece != "\r\n")) out += piece;
    }
  }
  return out;
}

TEST(TerminalLineDecoder, DenseEditsAgreeWithTheModelWholeAndChunked) {
  // Lines past the width limit with every character coloured or edited.
  std::string coloured, edited;
  // 16400 visible characters, each behind a colour sequence. The sequences add no width, so one
  // line of 16385 is cut and 15 characters are left.
  for (int i = 0; i < 16400; ++i) coloured += "\x1b[3" + std::to_string(i % 8) + "m" + static_cast<char>('a' + i % 26);
  // Each round leaves one 'c': "ab" is typed and removed, then "cd" loses its 'd'. After 16383
  // rounds the next "ab" reaches 16385 and is cut off with the line, so its two backspaces meet an
  // empty line and remove nothing.
  for (int i = 0; i < 16400; ++i) edited += "ab\b\bcd\b";
  // The two "é" in front make the line's byte count differ from its width.
  const std::vector<std::string> fixed = {coloured, edited, "\xc3\xa9\xc3\xa9" + edited, coloured + "\r\n" + edited};
  std::mt19937 rng(5151);
  // The first four rounds take the fixed texts, and 500 random ones follow.
  for (int round = 0; round < 500 + static_cast<int>(fixed.size()); ++round) {
    const std::string text = round < static_cast<int>(fixed.size()) ? fixed[round] : dense_edit_output(rng);
    const auto [whole, whole_want] = decoded_whole(text);
    ASSERT_EQ(whole, whole_want) << "round " << round << ", whole";

    TerminalLineDecoder decoder;
    ModelDecoder model;
    Collect got;
    std::vector<Line> want;
    // Lines are not cleared between chunks here, so the check after the loop compares all of them
    // at once, marks included.
    for (const std::string_view chunk : random_chunks(text, rng)) {
      decoder.push(chunk, got);
      model.push(chunk, want);
    }
    decoder.finish(got);
    model.finish(want);
    ASSERT_EQ(got.lines, want) << "round " << round << ", chunked";
  }
}

// Wide text with one ill-formed or cut character at every place around the
// edges of sixteen-byte blocks: the characters before it stand, it does not.
TEST(TerminalLineDecoder, IllFormedCharactersAtEveryBlockEdgeAgreeWithTheModel) {
  // The last two entries are well formed, U+0800 and U+10000, the smallest characters of three and
  // four bytes. They stand right beside the ill-formed ones that are just too low.
  const std::vector<std::string> bad = {"\xe0\x80\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                                        "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98",
                                        "\xc3", "\xc0\xaf", "\x80", "\xff", "\xe0\xa0\x80", "\xf0\x90\x80\x80"};
  const std::vector<std::string> fill = {"é", "日", "😀", "a"};
  for (const std::string& odd : bad) {
    // Offsets 0 to 39 put the character before, across and after the block edges at 16 and 32.
    for (size_t before = 0; before < 40; ++before) {
      std::string text;
      // Adds characters of 2, 3, 4 and 1 bytes while they fit, then pads with 'a' so that the odd
      // one starts exactly at the offset. For 8, "é" and "日" take 5 bytes, "😀" would make 9, and
      // three 'a' follow.
      for (size_t k = 0; text.size() + fill[k % fill.size()].size() <= before; ++k) text += fill[k % fill.size()];
      text.append(before - text.size(), 'a');
      text += odd;
      // Thirty bytes of good text follow, so the odd character does not lie at the end of the
      // input, where it could be held back.
      for (int k = 0; k < 12; ++k) text += fill[static_cast<size_t>(k) % fill.size()];
      const auto [got, want] = decoded_whole(text + "\n");
      ASSERT_EQ(got, want) << "before " << before << ", odd " << odd.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace qm::testing
