/*
 * Checks the content search on text held in memory, from the query to the hits. A query is
 * compiled into a matcher, which may fail with a message; the matcher then scans a text and yields
 * hits with line, column, snippet and context. The prefilter and the file reader, which can rule a
 * file out before a scan, are tested on their own. Columns are 1-based byte positions in the line,
 * while match_start and match_end count UTF-16 units in the snippet, so the expected numbers
 * differ once a line holds non-ASCII text.
 */
#include "search/search_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::search {
namespace {
namespace fs = std::filesystem;

// Compiles a query that is expected to be valid. A failure is recorded with the engine's message
// and gives a null pointer, which callers dereference without a check, so refused patterns have to
// call build_search_matcher directly.
std::shared_ptr<const SearchMatcher> matcher(const std::string& q, bool cs = true, bool ww = false, bool re = false) {
  auto m = build_search_matcher(q, cs, ww, re);
  EXPECT_TRUE(m) << q << ": " << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

// Scans with a cancel flag that stays false and a made-up path, since the text is handed over and
// no file is opened.
std::vector<SearchMatch> scan(const std::string& text, const std::shared_ptr<const SearchMatcher>& m,
                              uint64_t context = 0) {
  std::atomic<bool> cancel{false};
  return scan_file_matches("/p/f.txt", text, *m, cancel, context).hits;
}

TEST(SearchScan, SnippetsAndOffsets) {
  struct Case {
    std::string query;
    std::string line;
    uint64_t col;
    std::string line_text;
    uint64_t start, end;
  };
  // 500 "a", ten digits, then 490 "b": the match sits far enough from both ends for the snippet to
  // be cut on each side.
  std::string long_line(1000, 'a');
  long_line.replace(500, 10, "0123456789");
  std::fill(long_line.begin() + 510, long_line.end(), 'b');
  // In the long line the snippet starts 48 bytes before the match, at 500 - 48 = 452, and spans 48
  // + 10 + 200 = 258 bytes. The ellipsis put in front is one UTF-16 unit, so the match starts at 1
  // + 48 = 49. In the emoji line, four bytes before "x" give column 5, but only two units, so the
  // start is 2. A byte order mark stays in the line and counts as three bytes and one unit.
  const Case cases[] = {
      {"needle", "0123456789needle tail", 11, "0123456789needle tail", 10, 16},
      {"0123456789", long_line, 501, std::string("\xE2\x80\xA6").append(long_line, 452, 258), 49, 59},
      {"x", "\xC3\xA9x", 3, "\xC3\xA9x", 1, 2},
      {"x", "\xF0\x9F\x98\x80x", 5, "\xF0\x9F\x98\x80x", 2, 3},
      {"hi", "\xEF\xBB\xBFhi", 4, "\xEF\xBB\xBFhi", 1, 3},
  };
  for (const auto& c : cases) {
    auto hits = scan(c.line + "\n", matcher(c.query));
    ASSERT_EQ(hits.size(), 1u) << c.query;
    EXPECT_EQ(hits[0].line, 1u);
    EXPECT_EQ(hits[0].col, c.col) << c.query;
    EXPECT_EQ(hits[0].line_text, c.line_text) << c.query;
    EXPECT_EQ(hits[0].match_start, c.start) << c.query;
    EXPECT_EQ(hits[0].match_end, c.end) << c.query;
  }
  // A match of 1,000 bytes: highlighted for 300, then 200 more.
  std::string q_line(1001, 'q');
  // The last "q" becomes the line break, which leaves a line of exactly 1,000.
  q_line.back() = '\n';
  auto big = scan(q_line, matcher("q+", true, false, true));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].match_end - big[0].match_start, 300u);
  // The match begins the line, so no ellipsis goes in front, and the cut at the end adds no mark
  // either: 300 + 200 = 500 bytes.
  EXPECT_EQ(big[0].line_text.size(), 500u);
}

TEST(SearchScan, OptionsLinesAndLimits) {
  // As a literal the dot finds only "a.b"; as a regex it finds "axb" too.
  EXPECT_EQ(scan("a.b axb\n", matcher("a.b")).size(), 1u);
  EXPECT_EQ(scan("a.b axb\n", matcher("a.b", true, false, true)).size(), 2u);
  EXPECT_EQ(scan("Foo\n", matcher("foo", false)).size(), 1u);
  EXPECT_EQ(scan("Foo\n", matcher("foo", true)).size(), 0u);
  EXPECT_EQ(scan("a-x -x\n", matcher("-x", true, true)).size(), 1u);  // a word character must stand before "-"
  EXPECT_EQ(scan("a\nb\n", matcher("a\\nb", true, false, true)).size(), 0u);  // passes the whole text, no line holds it
  // Caseless literals whose letters have non-ASCII case partners (K: U+212A).
  EXPECT_EQ(scan("\xE2\x84\xAA" "EY key\n", matcher("key", false)).size(), 2u);

  // "\r\n" ends a line and is dropped from its text, but a lone "\r" at the end of the file is
  // part of the line.
  auto crlf = scan("abc\r\nabc\r", matcher("abc"));
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0].line_text, "abc");
  EXPECT_EQ(crlf[1].line_text, "abc\r");

  auto two = scan("xx yy xx\n", matcher("xx"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].col, 7u);

  std::string many;
  for (int i = 0; i < 150; ++i) many += "hit " + std::to_string(i) + "\n";
  auto capped = scan(many, matcher("hit"));
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.back().line, 100u);

  EXPECT_TRUE(scan("caf\xE9 hit\n", matcher("hit")).empty());  // not UTF-8: not searched

  // A flag that is already set when the scan begins leaves no hits, even though the text matches.
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(scan_file_matches("/p", "hit\n", *matcher("hit"), cancel, 0).hits.empty());
}

TEST(SearchScan, ContextLines) {
  const std::string text = "one hit\ntwo\nthree\nfour hit\n";
  // Context is clipped at the start and end of the text, and lines between two hits are given to
  // both. The final line break does not add an empty context line after "four hit".
  auto hits = scan(text, matcher("hit"), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].context_before.empty());
  EXPECT_EQ(hits[0].context_after, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(hits[1].context_before, (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(hits[1].context_after.empty());
  // The largest possible count must not wrap around when combined with a line number; it simply
  // takes in all lines before and after the hit.
  auto all = scan(text, matcher("three"), UINT64_MAX);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].context_before, (std::vector<std::string>{"one hit", "two"}));
  EXPECT_EQ(all[0].context_after, (std::vector<std::string>{"four hit"}));
}

TEST(SearchScan, PatternErrors) {
  struct Case {
    std::string query;
    bool case_sensitive;
    std::string message;
  };
  // The message shows the pattern with the flags put in front of it, and the carets count them.
  // For "a(?=b)" that is 4 spaces of indent, 5 characters of "(?mR)" and the "a", so the carets
  // start after 10 columns. A caseless search adds an "i" and moves them by one more.
  const Case cases[] = {
      {"a(?=b)", true,
       "regex parse error:\n    (?mR)a(?=b)\n          ^^^\n"
       "error: look-around, including look-ahead and look-behind, is not supported"},
      {"(a)\\1", false, "regex parse error:\n    (?mRi)(a)\\1\n             ^^\nerror: backreferences are not supported"},
      {"(?R)", true, "regex parse error:\n    (?mR)(?R)\n           ^\nerror: unrecognized flag"},
      {"(ab", true, "regex parse error:\n    (?mR)(ab\n         ^\nerror: unclosed group"},
      {"x\\C", true, "regex parse error:\n    (?mR)x\\C\n          ^^\nerror: unrecognized escape sequence"},
      {"[a&&b]", true, "regex parse error:\n    (?mR)[a&&b]\n         ^^^^^^\nerror: empty character classes are not allowed"},
  };
  for (const auto& c : cases) {
    auto m = build_search_matcher(c.query, c.case_sensitive, false, true);
    ASSERT_FALSE(m) << c.query;
    EXPECT_EQ(m.error().message, c.message);
  }
  // These parse correctly but grow too large once compiled, as the Unicode classes are repeated
  // 1,000 times. The error then comes without the frame that shows the pattern.
  for (const char* big : {"\\w{1000}", "\\pL{1000}"}) {
    auto large = build_search_matcher(big, true, false, true);
    ASSERT_FALSE(large) << big;
    EXPECT_EQ(large.error().message, "Compiled regex exceeds size limit of 10485760 bytes.");
  }
  // Literal queries never fail on their special characters.
  EXPECT_TRUE(build_search_matcher("(?=x[\\", true, false, false));
}

// The literals every match needs come from the engine: a file holding a match
// always passes, one without the literal is skipped unread.
TEST(SearchScan, RequiredLiteralsNeverSkipAHit) {
  struct Case {
    const char* pattern;
    bool case_sensitive;
    const char* text;
  };
  // Each pattern tempts the prefilter to demand text that a match can do without: "y" matches
  // without "needle", "ab{0}c" matches without "b", and the Kelvin sign or the long s stands in
  // for an ASCII letter when case is ignored.
  const Case hits[] = {
      {"(\\d{1,3}\\.){3}\\d{1,3}", true, "server at 192.168.10.20 port 80"},
      {"(foo|bar){2}", true, "x barfoo"},
      {"(?:ab){2}", true, "abab"},
      {"(\\d+-){2}\\d+", true, "1-2-3"},
      {"(a){12}", true, "aaaaaaaaaaaa"},
      {"fetch_\\w+_record\\(\\d+\\)", true, "fetch_user_record(42)"},
      {"key", false, "\xE2\x84\xAA" "EY"},
      {"(?i)last", true, "LA\xC5\xBFT"},
      {"\xC4\xB0stanbul", true, "\xC4\xB0stanbul"},
      {"x?needle|y", true, "y"},
      {"a\\.b+", true, "a.bbb"},
      {"ab{0}c", true, "ac"},
  };
  for (const auto& c : hits) {
    auto m = matcher(c.pattern, c.case_sensitive, false, true);
    EXPECT_TRUE(passes_prefilter(*m, c.text)) << c.pattern;
    EXPECT_EQ(scan(std::string(c.text) + "\n", m).size(), 1u) << c.pattern;
  }
  // The text holds "fetch" but neither "fetch_" nor "_record", so it can be ruled out. A pattern
  // such as "\w+" offers no literal, and any text has to pass.
  EXPECT_FALSE(passes_prefilter(*matcher("fetch_\\w+_record", true, false, true), "fetch only"));
  EXPECT_FALSE(passes_prefilter(*matcher("needle", false), "haystack"));
  EXPECT_TRUE(passes_prefilter(*matcher("\\w+", true, false, true), "anything"));
}

// Lines are found by a text every match holds, then by the engine alone once
// that text stands on nearly every line: the hits are the same either way.
TEST(SearchScan, HitsWhetherFoundByRequiredTextOrByTheEngine) {
  struct Case {
    const char* pattern;
    bool case_sensitive, whole_word, regex;
    const char* hit;   // a line with one hit
    const char* miss;  // a line that holds the required text but no hit
  };
  const Case cases[] = {
      {"(\\d{1,3}\\.){3}\\d{1,3}", true, false, true, "at 10.0.0.1 now", "version 1.2 here."},
      {"buf", true, true, false, "char buf[8];", "buffer and rebuf"},
      {"buf", true, true, false, "\xC3\xA9 buf \xC3\xA9", "\xC3\xA9" "buf"},
      {"fetch_\\w+_record", true, false, true, "fetch_user_record(1)", "fetch_record"},
      {"ZebraCrossing", false, false, false, "zebracrossing", "ZebraCrossed"},
  };
  for (const auto& c : cases) {
    for (size_t every : {1, 97}) {  // a required text on every line, or on few
      std::string text;
      std::vector<uint64_t> expected;
      for (uint64_t line = 1; line <= 400; ++line) {
        if (line % 37 == 0) {
          text += std::string(c.hit) + (line % 2 ? "\r\n" : "\n");
          expected.push_back(line);
        } else if (line % every == 0) {
          text += std::string(c.miss) + "\n";
        } else {
          text += "plain words\n";
        }
      }
      text += c.hit;  // a last line without a line break
      expected.push_back(401);
      auto hits = scan(text, matcher(c.pattern, c.case_sensitive, c.whole_word, c.regex));
      std::vector<uint64_t> lines;
      for (const auto& h : hits) lines.push_back(h.line);
      EXPECT_EQ(lines, expected) << c.pattern << " " << c.hit << " every " << every;
    }
  }
}

// Every hit, in linear time, where a backtracking engine gives up.
TEST(SearchScan, NoShapeLosesHits) {
  std::string text = std::string(40, 'a') + "c\naab real match here\n";
  auto nested = scan(text, matcher("(a+)+b", true, false, true));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].line, 2u);
  std::string words;
  for (int i = 0; i < 2000; ++i) words += "word" + std::to_string(i) + (i % 7 ? " " : "  ");
  // The "!" keeps the first line from matching up to its end. In the second, "\s?" cannot cross
  // the double space after "word1995", so the single match runs from "word1996" to the end of the
  // line.
  EXPECT_EQ(scan(words + "!\n" + words + "\n", matcher("(\\w+\\s?)+$", true, false, true)).size(), 1u);
}

// Matches follow one another leftmost-first, each \b judged on the characters
// around it: after "axb (x" the next match starts at ")".
TEST(SearchScan, BoundariesAfterTheFirstMatchOfALine) {
  // Whole-word matching needs a word boundary at both ends, so the second match is "axb (x",
  // without the ")". That ")" at column 15 then begins ") [y", and "]" at 19 begins the next. The
  // "^" follows a space, where no boundary holds, so the last match starts at the "c" in column
  // 31.
  auto hits = scan("a.b a+b axb (x) [y] {z} $var ^caret back\\slash a|b\n", matcher("\\S+\\s\\S+", true, true, true));
  std::vector<uint64_t> cols;
  for (const auto& h : hits) cols.push_back(h.col);
  EXPECT_EQ(cols, (std::vector<uint64_t>{1, 9, 15, 19, 23, 31}));
}

// Each match after the first of a line is judged on the characters before
// it too, also when it starts right where the previous one ended.
TEST(SearchScan, MatchesThatStartWhereThePreviousEnded) {
  struct Case {
    const char* pattern;
    const char* line;
    std::vector<uint64_t> cols;
  };
  // In "1-2-3 10-20" each of the first six characters, the space included, has a boundary on both
  // sides, so matches touch one another. In "10" the two digits have none between them, which
  // leaves only the "-" at column 9. Columns count bytes: the second word of the "\b\w" line
  // starts at 7 because the first letter takes two.
  const Case cases[] = {
      {"\\b.\\b", "1-2-3 10-20", {1, 2, 3, 4, 5, 6, 9}},
      {"\\Bo\\B", "foo foobar foofoo", {2, 6, 7, 13, 14, 16}},
      {"\\b\\w", "\xC3\x9C" "BER \xC3\xBC" "ber x\xC3\xA9x", {1, 7, 13}},
      {"\\w\\b", "\xC3\x9C" "BER \xC3\xBC" "ber", {5, 11}},
      {"\\b\\w+\\b|\\W", "ab, \xC3\xA9t\xC3\xA9!", {1, 3, 4, 5, 10}},
      {"(?:^|\\b)\\w", "a b", {1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> cols;
    for (const auto& h : scan(std::string(c.line) + "\n", matcher(c.pattern, true, false, true))) cols.push_back(h.col);
    EXPECT_EQ(cols, c.cols) << c.pattern << " on " << c.line;
  }
}

TEST(SearchScan, UnicodeWordsAndLineEnds) {
  // \w, \d and \b are the Unicode ones, on lines with other characters too.
  EXPECT_EQ(scan("caf\xC3\xA9 au lait\n", matcher("caf\xC3\xA9", true, true)).size(), 1u);
  // The first "foo" follows a letter outside ASCII, which is a word character, so only the second
  // stands as a whole word.
  EXPECT_EQ(scan("\xC3\xA9" "foo foo\n", matcher("foo", true, true)).size(), 1u);
  // The word takes five bytes but four UTF-16 units, and match_end counts units.
  EXPECT_EQ(scan("\xC3\xBC" "ber\n", matcher("\\b\\w+\\b", true, false, true))[0].match_end, 4u);
  EXPECT_EQ(scan("\xD9\xA1\xD9\xA2\n", matcher("^\\d+$", true, false, true)).size(), 1u);
  EXPECT_EQ(scan("a\xC3\xA9" "b\n", matcher("a\\Bb", true, false, true)).size(), 0u);
  // "." matches neither line end, "$" holds before "\r\n".
  EXPECT_EQ(scan("abc\r", matcher("abc.", true, false, true)).size(), 0u);
  EXPECT_EQ(scan("abc\r\nx\n", matcher("c$", true, false, true)).size(), 1u);
  // Each line is matched as a text of its own, so "\A" and "\z" hold at its ends and not just at
  // those of the file.
  EXPECT_EQ(scan("one\ntwo\n", matcher("\\Atwo\\z", true, false, true)).size(), 1u);
  // Only the empty second line counts; the end of the text after the last line break is not a
  // further line.
  EXPECT_EQ(scan("abc\n\n", matcher("^$", true, false, true)).size(), 1u);
}

TEST(SearchScan, ReadLimits) {
  test::TempDir dir;
  auto write = [&](const char* name, std::string bytes) {
    test::write_text(dir / name, bytes);
    return (dir / name).string();
  };
  // The limit is inclusive: a file of exactly this size is read, one byte more is refused.
  const uint64_t limit = 2 * 1024 * 1024;
  std::string buffer;
  EXPECT_TRUE(read_search_text(write("exact", std::string(limit, 'a')), limit, buffer));
  EXPECT_FALSE(read_search_text(write("over", std::string(limit + 1, 'a')), limit, buffer));
  std::string nul_early(9000, 'a'), nul_late(9000, 'a');
  // A NUL among the first 8,192 bytes makes the reader refuse the file. Index 8191 is the last of
  // these; at 8192 the NUL goes unnoticed and the whole file is returned.
  nul_early[8191] = '\0';
  nul_late[8192] = '\0';
  EXPECT_FALSE(read_search_text(write("early", nul_early), limit, buffer));
  auto late = read_search_text(write("late", nul_late), limit, buffer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->size(), 9000u);
  EXPECT_FALSE(read_search_text((dir / "missing").string(), limit, buffer));

  // A fresh buffer grows as a file needs; one grown larger still keeps to a smaller limit.
  std::string bytes;
  // Numbered lines make every stretch of the content different, so a block lost, repeated or
  // misplaced while the buffer grows shows up in the comparison. The sizes lie just around 65,536
  // bytes, plus one well beyond it.
  for (int i = 0; bytes.size() < 200'000; ++i) bytes += std::to_string(i) + "\n";
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, bytes.size()}) {
    std::string fresh;
    auto whole = read_search_text(write("grow", bytes.substr(0, size)), limit, fresh);
    ASSERT_TRUE(whole) << size;
    EXPECT_EQ(*whole, bytes.substr(0, size));
  }
  EXPECT_TRUE(read_search_text(write("small", std::string(100, 'a')), 100, buffer));
  EXPECT_FALSE(read_search_text(write("small", std::string(101, 'a')), 100, buffer));
}

}  // namespace
}  // namespace qm::search
