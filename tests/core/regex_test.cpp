/*
 * Exercises the PCRE2 wrapper from compiling to matching: options, capture groups, error offsets,
 * the match and size limits, and searches from a given start. A failed compile is an error value,
 * while a search that gives up has its own outcome, apart from a plain miss. The last two tests
 * share one pattern among threads and compare the hand-written digit and space tests with the
 * engine.
 */
#include "core/regex.h"

#include "core/unicode_text.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

TEST(Regex, MatchesWithGroupsOptionsAndUnicode) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    std::string subject;
    bool matches;
    std::string group1;
  };
  // The two rows for ^b$ differ only in newline_anycrlf: a lone carriage return ends a line only
  // when it is set.
  const Case cases[] = {
      {R"((\d+) passed)", {}, "=== 12 passed in 0.3s ===", true, "12"},
      {R"(^FAIL (\S+))", {.multiline = true}, "ok\r\nFAIL tests/x\r\n", true, "tests/x"},
      {R"(^b$)", {.multiline = true, .newline_anycrlf = true}, "a\rb\rc", true, ""},
      {R"(^b$)", {.multiline = true}, "a\rb\rc", false, ""},
      {"straße", {.caseless = true}, "STRASSE straße", true, ""},
      {R"(\w+)", {}, "日本語", true, ""},
      {"x", {}, "none here", false, ""},
      // Invalid bytes never match anything, and do not stop a match elsewhere.
      {"b", {.maybe_invalid_utf = true}, "a\xff" "b", true, ""},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, c.options);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().message;
    auto m = re->match(c.subject);
    EXPECT_EQ(static_cast<bool>(m), c.matches) << c.pattern;
    // An empty group1 marks a row whose pattern has no group to compare.
    if (c.matches && !c.group1.empty()) {
      EXPECT_EQ(m.group(c.subject, 1), c.group1) << c.pattern;
    }
  }
}

TEST(Regex, CompileErrorsNameTheOffsetAndLimitsAnswerNoMatch) {
  auto bad = Regex::compile("a(b");
  ASSERT_FALSE(bad);
  // The missing parenthesis is noticed at the end of the three-byte pattern, hence offset 3.
  EXPECT_NE(bad.error().message.find("at offset 3"), std::string::npos) << bad.error().message;

  auto slow = Regex::compile(R"((a+)+$)", {.match_limit = 1000});
  ASSERT_TRUE(slow);
  // Forty a's and a final b: the two nested plus signs can share out the a's in exponentially many
  // ways before the match fails, so the limit of 1000 is hit first. The result must say so and
  // still test as false.
  std::string subject(41, 'a');
  subject.back() = 'b';
  auto m = slow->match(subject);
  EXPECT_EQ(m.outcome, MatchOutcome::LimitHit);
  EXPECT_FALSE(m);
}

TEST(Regex, DetailedErrorsSizeLimitAndFind) {
  auto bad = Regex::compile_detailed("a(b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset, 3u);
  EXPECT_FALSE(bad.error().too_large);
  auto large = Regex::compile_detailed("(?:abc){200}", {.max_compiled_size = 256});
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().too_large);

  auto re = Regex::compile("b+", {.large_jit_stack = true});
  ASSERT_TRUE(re);
  size_t begin = 0, end = 0;
  EXPECT_EQ(re->find("abbc bb", 0, &begin, &end), MatchOutcome::Match);
  EXPECT_EQ(std::make_pair(begin, end), std::make_pair(size_t{1}, size_t{3}));
  // Starting at 3 passes over the first run, at 1 to 3, and finds the one at 5 to 7. Ends are
  // exclusive, so the end of one match can be the start of the next search, even when it equals
  // the subject's length, as below.
  EXPECT_EQ(re->find("abbc bb", 3, &begin, &end), MatchOutcome::Match);
  EXPECT_EQ(std::make_pair(begin, end), std::make_pair(size_t{5}, size_t{7}));
  EXPECT_EQ(re->find("abbc bb", 7, &begin, &end), MatchOutcome::NoMatch);
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
  auto re = Regex::compile(R"(id=(\d+))");
  ASSERT_TRUE(re);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has its own range of numbers (thread 2 uses 2000 to 2499), so a group read
        // from another thread's match would not compare equal.
        std::string s = "x id=" + std::to_string(t * 1000 + i) + " y";
        auto m = re->match(s);
        if (m && m.group(s, 1) == std::to_string(t * 1000 + i)) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 500);
}

// Hand-written matchers lean on these agreeing with PCRE2 for every code point.
TEST(Regex, DigitAndSpaceClassesAgreeWithPcre2) {
  auto digit = Regex::compile(R"(^\d$)");
  auto space = Regex::compile(R"(^\s$)");
  ASSERT_TRUE(digit && space);
  std::string text;
  for (char32_t c = 1; c < 0x110000; ++c) {
    // Surrogates are no valid UTF-8, so there is no subject to build for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text.clear();
    append_utf8(text, c);
    ASSERT_EQ(regex_digit(c), digit->is_match(text)) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(regex_space(c), space->is_match(text)) << std::hex << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace qm
