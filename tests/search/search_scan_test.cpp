#include "search/search_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace qm::search {
namespace {
namespace fs = std::filesystem;

std::shared_ptr<const SearchMatcher> matcher(const std::string& q, bool cs = true, bool ww = false, bool re = false) {
  auto m = build_search_matcher(q, cs, ww, re);
  EXPECT_TRUE(m) << q << ": " << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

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
  std::string long_line(1000, 'a');
  long_line.replace(500, 10, "0123456789");
  std::fill(long_line.begin() + 510, long_line.end(), 'b');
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
  q_line.back() = '\n';
  auto big = scan(q_line, matcher("q+", true, false, true));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].match_end - big[0].match_start, 300u);
  EXPECT_EQ(big[0].line_text.size(), 500u);
}

TEST(SearchScan, OptionsLinesAndLimits) {
  EXPECT_EQ(scan("a.b axb\n", matcher("a.b")).size(), 1u);
  EXPECT_EQ(scan("a.b axb\n", matcher("a.b", true, false, true)).size(), 2u);
  EXPECT_EQ(scan("Foo\n", matcher("foo", false)).size(), 1u);
  EXPECT_EQ(scan("Foo\n", matcher("foo", true)).size(), 0u);
  EXPECT_EQ(scan("a-x -x\n", matcher("-x", true, true)).size(), 1u);  // a word character must stand before "-"
  EXPECT_EQ(scan("a\nb\n", matcher("a\\nb", true, false, true)).size(), 0u);  // passes the whole text, no line holds it
  // Caseless literals whose letters have non-ASCII case partners (K: U+212A).
  EXPECT_EQ(scan("\xE2\x84\xAA" "EY key\n", matcher("key", false)).size(), 2u);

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

  std::atomic<bool> cancel{true};
  EXPECT_TRUE(scan_file_matches("/p", "hit\n", *matcher("hit"), cancel, 0).hits.empty());
}

TEST(SearchScan, ContextLines) {
  const std::string text = "one hit\ntwo\nthree\nfour hit\n";
  auto hits = scan(text, matcher("hit"), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].context_before.empty());
  EXPECT_EQ(hits[0].context_after, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(hits[1].context_before, (std::vector<std::string>{"two", "three"}));
  EXPECT_TRUE(hits[1].context_after.empty());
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
  const Case cases[] = {
      {"a(?=b)", true,
       "regex parse error:\n    (?mR)a(?=b)\n          ^^^\nerror: look-around, including look-ahead and look-behind, "
       "is not supported"},
      {"(a)\\1", false, "regex parse error:\n    (?mRi)(a)\\1\n             ^^\nerror: backreferences are not supported"},
      {"a++", true, "regex parse error:\n    (?mR)a++\n          ^^\nerror: possessive quantifiers are not supported"},
      {"(?R)", true, "regex parse error:\n    (?mR)(?R)\n         ^^^\nerror: recursion and subroutine calls are not supported"},
  };
  for (const auto& c : cases) {
    auto m = build_search_matcher(c.query, c.case_sensitive, false, true);
    ASSERT_FALSE(m) << c.query;
    EXPECT_EQ(m.error().message, c.message);
  }
  auto unclosed = build_search_matcher("(ab", true, false, true);
  ASSERT_FALSE(unclosed);
  EXPECT_TRUE(unclosed.error().message.starts_with("regex parse error:\n    (?mR)(ab\n")) << unclosed.error().message;
  EXPECT_NE(unclosed.error().message.find("\nerror: "), std::string::npos);
  auto large = build_search_matcher("(?:(?:ab|cd|ef){100}){1000}", true, false, true);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "Compiled regex exceeds size limit of 10485760 bytes.");
  // Literal queries never fail on their special characters.
  EXPECT_TRUE(build_search_matcher("(?=x[\\", true, false, false));
}

TEST(SearchScan, RequiredLiterals) {
  const std::pair<const char*, const char*> cases[] = {
      {"fetch_\\w+_record\\(\\d+\\)", "_record("}, {"abc", "abc"},  {"ab?cd", "cd"},     {"ab*", "a"},
      {"a|b", ""},                                 {"x(?i)abc", ""}, {"(foo)barbaz", "barbaz"}, {"ab+c", "ab"},
      {"[abc]def", "def"},                         {"\\Qa.b\\E", "a.b"}, {"a{0,2}bc", "bc"},  {".", ""},
  };
  for (const auto& [pattern, literal] : cases) EXPECT_EQ(required_literal(pattern), literal) << pattern;
}

TEST(SearchScan, ReadLimits) {
  test::TempDir dir;
  auto write = [&](const char* name, std::string bytes) {
    test::write_text(dir / name, bytes);
    return (dir / name).string();
  };
  const uint64_t limit = 2 * 1024 * 1024;
  std::string buffer;
  EXPECT_TRUE(read_search_text(write("exact", std::string(limit, 'a')), limit, buffer));
  EXPECT_FALSE(read_search_text(write("over", std::string(limit + 1, 'a')), limit, buffer));
  std::string nul_early(9000, 'a'), nul_late(9000, 'a');
  nul_early[8191] = '\0';
  nul_late[8192] = '\0';
  EXPECT_FALSE(read_search_text(write("early", nul_early), limit, buffer));
  auto late = read_search_text(write("late", nul_late), limit, buffer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->size(), 9000u);
  EXPECT_FALSE(read_search_text((dir / "missing").string(), limit, buffer));
}

}  // namespace
}  // namespace qm::search
