// The production matchers against the patterns as written: equal on generated
// lines, and linear (no limit hit, the right answer) on adversarial long ones.
#include "testing/test_patterns.h"

#include <gtest/gtest.h>

#include <random>

#include "core/unicode_text.h"

namespace qm::testing {
namespace {

// Holds the production matchers for test runners' output to a second implementation,
// match_written_test_pattern(), which serves as the reference. Most tests only build lines, at
// random from a fixed seed, by hand or by enumeration, and pass them to expect_same(), which runs
// both and compares outcome and groups. The very long lines are the exception: their answers stand
// in a table, since the reference may hit its match limit there. Two further tests check the
// byte-level helpers, look_at_line() and wide_neither_digit_nor_blank(), against plain loops and
// character classes.
constexpr TestPattern kAll[] = {
    TestPattern::PASS_COUNT, TestPattern::FAIL_COUNT, TestPattern::SKIP_COUNT, TestPattern::GO_TEST_COMMAND,
    TestPattern::VITEST_HEADER, TestPattern::PLAYWRIGHT_HEADER, TestPattern::PYTEST_HEADER,
    TestPattern::CARGO_RUNNING, TestPattern::BUN_HEADER, TestPattern::TAP_HEADER, TestPattern::GO_RUN,
    TestPattern::JEST_RUNS, TestPattern::CARGO_FINISHED, TestPattern::CARGO_TARGET, TestPattern::VITEST_FILES,
    TestPattern::JEST_SUITES, TestPattern::FAILED_COUNT, TestPattern::VITEST_TESTS, TestPattern::JEST_TESTS,
    TestPattern::TOTAL_COUNT, TestPattern::CARGO_RESULT, TestPattern::PYTEST_SUMMARY, TestPattern::PYTEST_FAILURES,
    TestPattern::NO_TESTS, TestPattern::PYTEST_NO_TESTS, TestPattern::PLAYWRIGHT_COUNT, TestPattern::BUN_RAN,
    TestPattern::BUN_COUNT, TestPattern::TAP_COUNT, TestPattern::GO_PACKAGE, TestPattern::JEST_FILE,
    TestPattern::CARGO_TEST, TestPattern::GO_TEST, TestPattern::PYTEST_TEST, TestPattern::BUN_TEST,
    TestPattern::TAP_TEST, TestPattern::TAP_DIRECTIVE, TestPattern::MARK_TEST, TestPattern::SCRIPT_FILE,
};
// Compares the sizes only, so it catches a pattern that was added and not listed here, but not one
// listed twice in place of another.
static_assert(std::size(kAll) == kTestPatternCount);

// Line starts that reach into every anchored pattern.
const std::vector<std::string> kStarts = {
    "", "RUN", "DEV", "Running", "Running ", "running ", "=", "==", "=== RUN", "bun test v", "TAP version ",
    "RUNS", "Finished", "Finished ", "Doc-tests", "Test Files", "Test Suites", "Tests", "Tests:", "test result: ",
    "No tests found", "No test files found", "Error: No tests found", "Ran ", "# ", "ok", "FAIL", "?", "PASS",
    "test ", "--- PASS: ", "--- FAIL: ", "(pass)", "(skip)", "not ok", "✓", "×", "√", "-", "- ", "1", "٣",
    "RERUN ", "$ ", "a::b",
};

// Pieces of lines: the patterns' words, digits (ASCII and beyond), blanks that
// \s takes (including U+180E, which is no White_Space) and ones it does not (U+200B).
const std::vector<std::string> kTokens = {
    " ", " ", " ", "  ", "\t", "\u00a0", "\u180e", "\u2003", "\u200b", "x", "ab", "_", "é", "日", "😀",
    "0", "1", "7", "23", "٣", "𝟘", ".", "..", "...", ":", "::", "(", ")", "[", "]", "=", "==", "#", "$", ">",
    "-", "✓", "×", "│", "/", ",", "s", "ms", "m", "pass", "passed", "PASS", "Passed", "fail", "failed",
    "failure", "failures", "FAIL", "skip", "skipped", "todo", "ignored", "deselected", "go", "test", "tests",
    "RUN", "v", "v1", "using", "workers", "worker", "test session starts", "target(s)", "(target", " (target",
    "total", "ok", "FAILED", "error", "errors", "seconds", "no tests ran", "across", "SKIP", "TODO", "(cached)",
    "[no test files]", "[build failed]", "?", "not ok", "PASSED", "SKIPPED", ".ts", ".js", ".mjs", ".tsx",
    ".py", ".cts", "ts", "py", " (12ms)", " (0.5 s)", " (3.2s)", "(1)", " ... ", "\\b", "tests?", "Running",
};

// A matching line per pattern, in pieces; mutations of these reach deep into each.
const std::vector<std::vector<std::string>> kSeeds = {
    {"3", " ", "passed"}, {"12", " ", "failures"}, {"1", " ", "todo", " ", "2", " ", "skipped"},
    {"x", "$", " ", "go", " ", "test", " ", "./..."}, {"RUN", " ", "v", "3", ".", "2", " ", "/w"},
    {"Running ", "4", " ", "tests", " using ", "2", " workers"}, {"==", " ", "test session starts", " ", "=="},
    {"running ", "3", " ", "tests"}, {"bun test v", "1"}, {"TAP version ", "13"}, {"=== RUN", " ", "T"},
    {"RUNS", " ", "a"}, {"Finished", " ", "`", "test", "`", " ", "target(s)", " in"},
    {"Running", " ", "x", " ", "(target", "/d)"}, {"Doc-tests", " ", "a"}, {"Test Files", " ", "1", " failed"},
    {"Test Suites", ":", " ", "1"}, {"2", " failed"}, {"Tests", " ", "2", " ", "passed", " ", "(1)"},
    {"Tests:", " ", "3", " total"}, {"(", "7", ")", " ", "3", " total"}, {"test result: ", "ok", "."},
    {"==", " ", "1", " ", "passed", " in ", "0", ".", "1", "s", " ", "=="}, {"1", " ", "errors"},
    {"No tests found"}, {"==", " ", "2", " errors", " ", "in", " ", "=="}, {"==", " ", "no tests ran", " ", "=="},
    {"3", " ", "passed", " ", "(1s)"}, {"Ran ", "2", " ", "tests", " across ", "1"}, {"1", " ", "pass"},
    {"# ", "pass", " ", "4"}, {"ok", "\t", "app", "\t", "0", ".", "1", "s"}, {"?", " ", "a", " ", "[no test files]"},
    {"PASS", " ", "src", "/", "a", ".test", ".ts"}, {"test ", "a", "::", "b", " ... ", "ok"},
    {"--- PASS: ", "T", " (", "0", ".", "1", "s)"}, {"t", ".py", "::", "x", " ", "PASSED"},
    {"(pass)", " ", "a"}, {"ok", " ", "1", " ", "- ", "a"}, {"x", " ", "# ", "SKIP"},
    {"✓", " ", "1", " ", "a", " (", "5", "ms", ")"}, {"-", " ", "a", " ", "b", " (", "1", ".", "5", " ", "s", ")"},
    {"a", ".ts", " ", "x"},
};

// Makes blanks and wide characters visible in failure messages: "é" prints as \xc3\xa9, a tab as
// \x09. The loop variable is unsigned so that the shift by 4 gives an index from 0 to 15 for bytes
// above 0x7f too.
std::string describe(std::string_view line) {
  std::string out;
  for (unsigned char c : line) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  }
  return out;
}

// Where matching may begin: character boundaries.
size_t boundary_at_or_after(std::string_view s, size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Returns whether the pattern matched.
bool expect_same(TestPattern p, std::string_view line, size_t start) {
  // The reference must reach a real answer. If it gave up at its limit, comparing the outcomes
  // would prove nothing, so that fails the test in its own right.
  RegexMatch written = match_written_test_pattern(p, line, start);
  EXPECT_NE(written.outcome, MatchOutcome::LimitHit) << describe(line);
  RegexMatch production = match_test_pattern(p, line, start);
  EXPECT_EQ(production.outcome, written.outcome)
      << test_pattern_name(p) << " on \"" << describe(line) << "\" from " << start;
  // The classifier's own ways for Go's and Cargo's lines, which build no match.
  if (start == 0 && ascii_line(line)) {
    // Parts with the written pattern's groups for their outcome and name.
    auto expect_parts = [&](const auto& parts, size_t outcome_group, size_t name_group) {
      // Parts must be present exactly when the written pattern matches. Where either is missing
      // there is nothing left to compare, and the return keeps the code below from reading an
      // empty optional.
      EXPECT_EQ(parts.has_value(), static_cast<bool>(written)) << describe(line);
      if (!parts || !written) return;
      EXPECT_EQ(parts->outcome, written.group(line, outcome_group)) << describe(line);
      EXPECT_EQ(parts->name, written.group(line, name_group)) << describe(line);
    };
    // These ways take only the line, so they can be compared just for a start of 0. ascii_line()
    // is false for a newline as well as for bytes from 0x80 up, which keeps such lines out.
    if (p == TestPattern::GO_RUN) {
      EXPECT_EQ(ascii_go_run(line), static_cast<bool>(written)) << describe(line);
    }
    // The group numbers swap because Cargo prints the name before the outcome ("test a::b ... ok")
    // and Go the outcome before the name ("--- PASS: T (0.1s)").
    if (p == TestPattern::CARGO_TEST) expect_parts(ascii_cargo_test_parts(line), 2, 1);
    if (p == TestPattern::GO_TEST) expect_parts(ascii_go_test_parts(line), 1, 2);
  }
  // Groups are compared for matches only; for a line without one, agreeing on the outcome is
  // enough.
  if (!written) return false;
  EXPECT_EQ(production.groups, written.groups)
      << test_pattern_name(p) << " on \"" << describe(line) << "\" from " << start;
  return true;
}

TEST(TestPatterns, ProductionEqualsWrittenOnGeneratedLines) {
  // The fixed seed makes each run produce the same lines, so a failure can be repeated. The
  // standard fixes what mt19937 yields, and taking a plain remainder avoids the distributions,
  // whose results differ between libraries.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::array<int, kTestPatternCount> matched{};
  for (int i = 0; i < 40000; ++i) {
    std::string line;
    // Even rounds join a random start and 0 to 11 random tokens; odd rounds damage a seed. i / 2
    // goes 0, 1, 2 over the odd rounds, so the seeds are taken in turn and each comes up more than
    // 400 times.
    if (i % 2 == 0) {
      line = pick(kStarts);
      const int tokens = static_cast<int>(rng() % 12);
      for (int t = 0; t < tokens; ++t) line += pick(kTokens);
    } else {
      for (const auto& piece : kSeeds[(i / 2) % kSeeds.size()]) {
        // Of 20 draws, 13 keep the piece, 2 replace it, 2 drop it, 2 put a token after it and 1
        // doubles it. A seed of three pieces, such as "3", " ", "passed", is left whole in at
        // least 0.65³, or about 27%, of its rounds, so real matches stay common among the near
        // misses.
        const unsigned r = rng() % 20;
        if (r < 13) line += piece;
        else if (r < 15) line += pick(kTokens);
        else if (r < 17) continue;
        else if (r < 19) line += piece + pick(kTokens);
        else line += piece + piece;
      }
    }
    // The random index may fall inside a wide character, so it is moved to the next boundary. An
    // empty line gets 0, which avoids a remainder by zero.
    const size_t start = boundary_at_or_after(line, line.empty() ? 0 : rng() % line.size());
    for (TestPattern p : kAll) {
      // Only matches from the line's start are counted. The second comparison is skipped when
      // start is 0, as it would repeat the first.
      matched[static_cast<size_t>(p)] += expect_same(p, line, 0);
      if (start > 0) expect_same(p, line, start);
      // Stops at the first difference, before thousands of later lines can bury the message that
      // names the pattern and the line.
      if (HasFailure()) return;
    }
  }
  // The lines reach every pattern often enough for the comparison to mean something.
  for (TestPattern p : kAll) {
    EXPECT_GE(matched[static_cast<size_t>(p)], 20) << test_pattern_name(p);
    // With this variable set, the counts go to stderr, which shows how far each pattern is from
    // the floor of 20 after a change to the tokens or seeds.
    if (getenv("QUILLMERE_PATTERN_COUNTS")) std::cerr << test_pattern_name(p) << " " << matched[static_cast<size_t>(p)] << "\n";
  }
}

TEST(TestPatterns, ProductionEqualsWrittenOnHandPickedLines) {
  // No expected answers are listed: the written pattern supplies them, and a case may be a match
  // or a near miss. Many differ by one blank or one letter, where a hand-written matcher easily
  // goes astray. U+017F and U+212A fold to s and k under Unicode's case rules, so those lines show
  // whether both sides ignore case alike.
  const std::pair<TestPattern, std::string> cases[] = {
      {TestPattern::CARGO_TARGET, "Running   (target"},
      {TestPattern::CARGO_TARGET, "Running  (target"},
      {TestPattern::CARGO_TARGET, "Running x (targety (target"},
      {TestPattern::CARGO_TARGET, "Running\u180e\u180e\u180e(target"},
      {TestPattern::CARGO_TARGET, "Doc-tests  "},
      {TestPattern::CARGO_TARGET, "Doc-tests "},
      {TestPattern::MARK_TEST, "- 12 "},
      {TestPattern::MARK_TEST, "- 12  "},
      {TestPattern::MARK_TEST, "-  "},
      {TestPattern::MARK_TEST, "- "},
      {TestPattern::MARK_TEST, "✓ a  (1.5 ms)"},
      {TestPattern::MARK_TEST, "✓ (1s)"},
      {TestPattern::MARK_TEST, "✓  (1s)"},
      {TestPattern::MARK_TEST, "✓ 1 (1s)"},
      {TestPattern::MARK_TEST, "✓ 𝟘 name (٣s)"},
      {TestPattern::PYTEST_SUMMARY, "= 1 passed 2s ="},
      {TestPattern::PYTEST_SUMMARY, "= 1 passed s 2 ="},
      {TestPattern::PYTEST_SUMMARY, "=1 errors 2 seconds\u180e=="},
      {TestPattern::PYTEST_TEST, "a::b c::d PASSED"},
      {TestPattern::PYTEST_TEST, "::b PASSED"},
      {TestPattern::PYTEST_TEST, "x:: PASSED"},
      {TestPattern::PYTEST_TEST, "a::b PASSED c::d  SKIPPED"},
      {TestPattern::CARGO_FINISHED, "Finished test target(s)"},
      {TestPattern::CARGO_FINISHED, "Finished\u180etest target(s) target(s)"},
      {TestPattern::CARGO_FINISHED, "Finished xtest target(s) test"},
      {TestPattern::JEST_FILE, "PASS  .ts"},
      {TestPattern::JEST_FILE, "PASS .ts"},
      {TestPattern::JEST_FILE, "FAIL   .py x"},
      {TestPattern::PYTEST_NO_TESTS, "== 3 errors ="},
      {TestPattern::PYTEST_NO_TESTS, "==no tests ran x"},
      {TestPattern::PASS_COUNT, "1 PASSED"},
      {TestPattern::PASS_COUNT, "2 passedx 3 Pass"},
      {TestPattern::PASS_COUNT, "x12\t\tpass_ 4 pass."},
      {TestPattern::PASS_COUNT, "7 \u017fkip 7 pa\u017f\u017f"},
      {TestPattern::FAIL_COUNT, "5 failure 6 failures"},
      {TestPattern::FAIL_COUNT, "5 failuresx 6 FAILURE"},
      {TestPattern::SKIP_COUNT, "8 skippedx 9  deselected"},
      {TestPattern::SKIP_COUNT, "1 \u212a 2 s\u212aip"},
      {TestPattern::FAILED_COUNT, "x12 failedx"},
      {TestPattern::PYTEST_FAILURES, "3 errorsx"},
      {TestPattern::PYTEST_FAILURES, "3 error 4 failed"},
      {TestPattern::TOTAL_COUNT, "x3 total (12) 4 total"},
      {TestPattern::TOTAL_COUNT, "a(3 total) 5 total"},
      {TestPattern::TOTAL_COUNT, "_7 total"},
      {TestPattern::GO_TEST_COMMAND, "$ go test ./... > go   test"},
      {TestPattern::GO_TEST_COMMAND, "$go test$ go testing"},
      {TestPattern::GO_TEST_COMMAND, "# gotest"},
      {TestPattern::GO_TEST_COMMAND, "> go\ttest_x # go test-x"},
      {TestPattern::GO_TEST_COMMAND, "$ go test\n$ go test"},
      {TestPattern::GO_TEST, "--- PASS: T (0.1s)"},
      {TestPattern::GO_TEST, "--- PASS:  (0.1s)"},
      {TestPattern::GO_TEST, "--- PASS: (0.1s)"},
      {TestPattern::GO_TEST, "--- FAIL: a (b) (1.s) (.5s)"},
      {TestPattern::GO_TEST, "--- SKIP: a ()s)"},
      {TestPattern::GO_TEST, "--- SKIP: a (s)"},
      {TestPattern::GO_TEST, "--- PASS: a\n (1s)"},
      {TestPattern::TAP_TEST, "ok 1 - "},
      {TestPattern::TAP_TEST, "ok 1 -  x"},
      {TestPattern::TAP_TEST, "ok 1  "},
      {TestPattern::TAP_TEST, "ok 1 "},
      {TestPattern::TAP_TEST, "not ok 12\t- - a"},
      {TestPattern::TAP_TEST, "ok 1 a\nb"},
      {TestPattern::BUN_TEST, "(pass)  "},
      {TestPattern::BUN_TEST, "(pass) "},
      {TestPattern::BUN_TEST, "(skip)\tx "},
      {TestPattern::BUN_COUNT, "12 pass"},
      {TestPattern::BUN_COUNT, "12 pass\n"},
      {TestPattern::BUN_COUNT, "12 passx"},
      {TestPattern::PLAYWRIGHT_COUNT, "3 passed"},
      {TestPattern::PLAYWRIGHT_COUNT, "3 passed(1s)"},
      {TestPattern::PLAYWRIGHT_COUNT, "3 skippedx"},
      {TestPattern::PLAYWRIGHT_COUNT, "3 failed\n"},
      {TestPattern::PYTEST_NO_TESTS, "== 3 errors="},
      {TestPattern::PYTEST_NO_TESTS, "== 3 errors ="},
      {TestPattern::PYTEST_NO_TESTS, "== 3 errorsx ="},
      {TestPattern::PYTEST_NO_TESTS, "=no tests ran ="},
      {TestPattern::PYTEST_NO_TESTS, "=no tests ran\n="},
      {TestPattern::JEST_FILE, "PASS a.ts.js x.py"},
      {TestPattern::JEST_FILE, "PASS a.tsx"},
      {TestPattern::JEST_FILE, "PASS a.tsxy b.mjs c"},
      {TestPattern::JEST_FILE, "FAIL .cts"},
      {TestPattern::JEST_FILE, "FAIL  .cts .x"},
      {TestPattern::JEST_FILE, "FAIL a.js\nb.ts"},
      {TestPattern::SCRIPT_FILE, ".ts"},
      {TestPattern::SCRIPT_FILE, "a.ts"},
      {TestPattern::SCRIPT_FILE, "a.cjsx b"},
      {TestPattern::SCRIPT_FILE, "a.ts.py"},
      {TestPattern::SCRIPT_FILE, "a.c.ts"},
      {TestPattern::SCRIPT_FILE, "a.cs"},
      {TestPattern::SCRIPT_FILE, "a.ts\n"},
      {TestPattern::GO_PACKAGE, "ok  a  1.5s"},
      {TestPattern::GO_PACKAGE, "ok a 1.5"},
      {TestPattern::GO_PACKAGE, "FAIL a [build failed]x"},
      {TestPattern::GO_PACKAGE, "? a"},
      {TestPattern::GO_PACKAGE, "ok a ."},
      {TestPattern::TAP_COUNT, "# tests 12x"},
      {TestPattern::TAP_COUNT, "# skipped x"},
      {TestPattern::VITEST_HEADER, "RUN v1 x"},
      {TestPattern::VITEST_HEADER, "RUN vx 1 x"},
      {TestPattern::VITEST_HEADER, "DEV  12.a-b_c  /w"},
      {TestPattern::VITEST_HEADER, "DEV 1 "},
      {TestPattern::PYTEST_HEADER, "=test session starts="},
      {TestPattern::PYTEST_HEADER, "= test session starts "},
      {TestPattern::NO_TESTS, "No test files foundx"},
      {TestPattern::BUN_RAN, "Ran 1 test across "},
      {TestPattern::BUN_RAN, "Ran 1 testsacross "},
      {TestPattern::TAP_DIRECTIVE, "a # SKI # TODO"},
      {TestPattern::TAP_DIRECTIVE, "# #  SKIP"},
      {TestPattern::PYTEST_SUMMARY, "=1 errorx 3s ="},
      {TestPattern::PYTEST_SUMMARY, "= 1 passed s 2s=="},
      {TestPattern::PYTEST_SUMMARY, "= a passed 1 failed 2 s ="},
      {TestPattern::PYTEST_SUMMARY, "=  1 skipped in 2 seconds ="},
  };
  for (const auto& [p, line] : cases) {
    expect_same(p, line, 0);
  }
}

// Lines that make the written patterns walk quadratically (or hit the match
// limit and answer wrongly) are answered right, without hitting a limit.
TEST(TestPatterns, AdversarialLongLinesAreAnsweredRight) {
  const std::string spaces(16384, ' ');
  // In a run of 16384 digits, each digit can start a count that is then read to the end. Trying
  // them all takes about 16384² / 2, or 134 million steps, where one pass would do.
  const std::string digits(16384, '7');
  std::string colons(16384, ':');
  struct Case {
    TestPattern p;
    std::string line;
    bool matches;
    // Empty means that the group is not checked. index says which group to compare; the Go line
    // needs 2, the group that holds the test's name.
    std::string group = {};
    size_t index = 1;
  };
  // The answers are written out by hand because expect_same() would also run the written patterns,
  // which may hit their limit on these lines. Several entries come in pairs, one lacking the
  // ending and one having it: "Running x", blanks and "y" fails, while the same with " (target"
  // matches and leaves that ending out of the group.
  const Case cases[] = {
      {TestPattern::MARK_TEST, "- x" + spaces + "y", true, "x" + spaces + "y"},
      {TestPattern::MARK_TEST, "- x" + spaces + "y (12ms)", true, "x" + spaces + "y"},
      {TestPattern::CARGO_TARGET, "Running x" + spaces + "y", false},
      {TestPattern::CARGO_TARGET, "Running x" + spaces + "y (target", true, "x" + spaces + "y"},
      {TestPattern::PYTEST_SUMMARY, "= 1 passed" + spaces + "2s =", true},
      {TestPattern::PYTEST_SUMMARY, "=" + digits + " passed" + spaces, false},
      {TestPattern::PASS_COUNT, digits, false},
      {TestPattern::PASS_COUNT, digits + " passed", true, digits},
      {TestPattern::FAILED_COUNT, digits + digits, false},
      {TestPattern::PYTEST_FAILURES, digits + " errors", true},
      {TestPattern::PYTEST_TEST, "a" + colons + " x", false},
      {TestPattern::PYTEST_TEST, "a" + colons + "b PASSED", true, "a" + colons + "b"},
      {TestPattern::CARGO_FINISHED, "Finished " + [] {
         std::string s;
         // Gives 15000 bytes in which "test " keeps offering a place to go on from, while the
         // "target(s)" that would complete the match never comes.
         for (int i = 0; i < 3000; ++i) s += "test ";
         return s;
       }(), false},
      {TestPattern::PYTEST_NO_TESTS, "= no tests ran " + spaces + "x", false},
      {TestPattern::JEST_FILE, "PASS" + spaces + "x" + spaces, false},
      {TestPattern::GO_TEST, "--- PASS: a" + spaces + " (" + digits, true, "a" + spaces + " (" + digits, 2},
      {TestPattern::TOTAL_COUNT, "(" + digits, false},
  };
  for (const auto& c : cases) {
    RegexMatch m = match_test_pattern(c.p, c.line);
    EXPECT_NE(m.outcome, MatchOutcome::LimitHit) << test_pattern_name(c.p);
    EXPECT_EQ(static_cast<bool>(m), c.matches) << test_pattern_name(c.p);
    if (m && !c.group.empty()) {
      // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a failure does not print two strings
      // of 16 KB or more.
      EXPECT_TRUE(m.group(c.line, c.index) == c.group) << test_pattern_name(c.p);
    }
  }
  // Every pattern on every long line: never a limit hit.
  for (TestPattern p : kAll)
    for (const auto& c : cases)
      EXPECT_NE(match_test_pattern(p, c.line).outcome, MatchOutcome::LimitHit) << test_pattern_name(p);
}

// Long lines made of one signal's pieces over and over, and the same with a
// match at either end: every candidate place is looked at, and the answers
// are the written patterns' from the line's start and from places inside.
TEST(TestPatterns, LongLinesOfRepeatedSignalPiecesMatchAsWritten) {
  // Adds whole units while the tail still fits, so the line does not pass size unless head and
  // tail alone do. For "test ", "a ... " and "ok" that is 5 + 681 * 6 + 2 = 4093 bytes. The unit
  // must not be empty, or the loop would not end. The size is kept well below the 16384 used above
  // because these lines also go through the written patterns, which must not hit their limit.
  const auto repeated = [](std::string head, std::string_view unit, std::string tail, size_t size = 4096) {
    std::string line = std::move(head);
    while (line.size() + unit.size() + tail.size() <= size) line += unit;
    return line + tail;
  };
  // Some tails complete a match that the units only hint at. With the unit "a ... o" and the tail
  // "k", only the last of several hundred places reads " ... ok"; in "x (targe " and "(target" the
  // units are all near misses.
  const std::vector<std::string> lines = {
      repeated("test ", "a ... ", ""),
      repeated("test ", "a ... ", "ok"),
      repeated("test ", "a ... ok ", ""),
      repeated("test ", "a ... ignored ... FAILED ", "x"),
      repeated("test ", "a ... ", " ... FAILED"),
      repeated("test ", "a ... ", "... ignored x"),
      repeated("test ", "a ... o", "k"),
      repeated("test ", "... ", "ok"),
      repeated("test x ... ok", " ... ", ""),
      repeated("test ", "..", " ... FAIL"),
      repeated("", "1 passed ", ""),
      repeated("", "1 failed, 2 skipped ", "3 total"),
      repeated("Tests: ", "1 failed, 2 passed, ", "3 total"),
      repeated("", "\t1 passed\t", ""),
      repeated("", "12 PASS ", "x"),
      repeated("PASS ", "a.j ", ""),
      repeated("PASS ", "a.j ", "b.ts"),
      repeated("PASS ", "a.mjsx.tsx ", "c.py"),
      repeated("FAIL ", ".js", ""),
      repeated("=", "= no tests ran ", "="),
      repeated("Running ", "x (targe ", "(target"),
  };
  for (const auto& line : lines) {
    for (TestPattern p : kAll) {
      expect_same(p, line, 0);
      // Starts just inside the line, in its middle and three bytes before its end. The lines are
      // pure ASCII, so any index is a character boundary.
      for (size_t start : {size_t{1}, size_t{5}, line.size() / 2, line.size() - 3}) expect_same(p, line, start);
      if (HasFailure()) return;
    }
  }
  // The block walk's edges: every length around its 16 and 32 bytes, one or
  // two places (near misses too) at every offset, so that two may share a block.
  for (size_t size = 11; size < 90; ++size) {
    // Begins at 5, right after "test ", and stops where the 7 bytes of " ... ok" end exactly at
    // the line's end.
    for (size_t at = 5; at + 7 <= size; ++at) {
      for (std::string_view second : {" ... ok", " ... o ", " .x. ok", " ..x ok", "x... ok"}) {
        for (size_t gap = 0; gap <= 16; gap += 4) {
          std::string line = "test " + std::string(size - 5, 'x');
          line.replace(at, 7, " ... ok");
          // Each second piece is 7 bytes long like the first, so the line keeps its size. With
          // size 30, at 5 and gap 4, the pieces take bytes 5 to 11 and 16 to 22. Where the second
          // does not fit, the line is tested with one piece only.
          if (at + 7 + gap + 7 <= size) line.replace(at + 7 + gap, 7, second);
          expect_same(TestPattern::CARGO_TEST, line, 0);
          if (HasFailure()) return;
        }
      }
    }
  }
  // The same for the file name's last extension, looked for from the right.
  for (size_t size = 8; size < 60; ++size) {
    for (size_t at = 5; at + 4 <= size; ++at) {
      for (std::string_view ext : {".js ", ".jsq ", ".cjs\t", ".mts ", ".py ", ".pyx ", ".tsx ", ".t ", "..js "}) {
        for (std::string_view tail : {"", " ", "x"}) {
          std::string line = "PASS " + std::string(size - 5, 'a');
          // An extension that would run past the line is cut to fit. With size 10 and at 6, ".tsx
          // " loses its blank and gives "PASS a.tsx"; the tail then decides whether the line's
          // end, a blank or another letter follows.
          line.replace(at, std::min(ext.size(), size - at), ext.substr(0, size - at));
          line += tail;
          expect_same(TestPattern::JEST_FILE, line, 0);
          // A second try with a blank early in the name: "PASS aa.js " becomes "PASS a .js ",
          // where the extension follows a blank. When at is 5 or 6 the blank lands on the
          // extension's first dot instead, which breaks it, except that "..js " still has its
          // second dot.
          line.replace(at > 6 ? 6 : at, 1, " ");
          expect_same(TestPattern::JEST_FILE, line, 0);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// The one-pass look agrees with byte-by-byte answers at every length around
// the block size, with the telling bytes at every place (block edges included).
TEST(TestPatterns, LineLookEqualsPlainChecks) {
  // The slow but obvious answer to compare with. A newline counts against the line just as a byte
  // from 0x80 up does.
  const auto plain_ascii = [](std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
    return true;
  };
  // Whole and cut characters, a byte that UTF-8 never uses, and colons next to such bytes: the
  // look must work on any bytes, not just on valid text.
  const std::string pieces[] = {"::", ":", "\n", "\xc3", "\xe2\x9c\x93", ":\xe2", "\xff:", "$", ">", "#"};
  for (size_t n = 0; n <= 50; ++n) {
    const std::string base(n, 'a');
    // For n = 1 the second line is ":a", a colon at the very front; for other lengths the prefix
    // is empty and the line equals base.
    std::vector<std::string> lines = {base, std::string(n, ':').substr(0, n == 1 ? 1 : 0) + base};
    for (const auto& piece : pieces) {
      // The piece overwrites as many bytes as it has, so the line stays n bytes long and the piece
      // visits each offset where it fits.
      for (size_t at = 0; at + piece.size() <= n; ++at) {
        std::string line = base;
        line.replace(at, piece.size(), piece);
        lines.push_back(line);
        // Two single colons apart never make a pair.
        if (piece == ":" && at + 2 < n) {
          line[at + 2] = ':';
          lines.push_back(line);
        }
      }
    }
    for (const auto& line : lines) {
      const LineBytes look = look_at_line(line);
      EXPECT_EQ(look.ascii, plain_ascii(line)) << line;
      EXPECT_EQ(look.ascii, ascii_line(line)) << line;
      EXPECT_EQ(look.double_colon, line.find("::") != std::string::npos) << line;
      EXPECT_EQ(look.prompt_sign, line.find_first_of("$>#") != std::string::npos) << line;
      // With false the signs are not reported: prompt_sign comes back true even for a line of
      // plain letters. A caller may take false as proof that there is no sign, but not true as
      // proof of one. The other two answers must not change.
      const LineBytes unsigned_look = look_at_line(line, false);
      EXPECT_EQ(unsigned_look.ascii, look.ascii) << line;
      EXPECT_EQ(unsigned_look.double_colon, look.double_colon) << line;
      EXPECT_TRUE(unsigned_look.prompt_sign) << line;
    }
  }
}

// The shortcut that skips decoding a wide character holds for every character
// it claims, and for every character after the ones it claims.
TEST(TestPatterns, WideCharactersTakenAsNeitherDigitNorBlankAreNeither) {
  size_t claimed = 0;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    text += "x";
    // The check goes one way. The shortcut may decline a character, which then has to be decoded,
    // but whatever it claims must be neither a digit nor a blank by all three classifications.
    if (!wide_neither_digit_nor_blank(text, 0)) continue;
    ++claimed;
    EXPECT_FALSE(regex_digit(c) || regex_space(c) || is_unicode_white_space(c)) << static_cast<uint32_t>(c);
  }
  // 64 + 3968 = 4032 characters. Without this count a shortcut that claims nothing would pass the
  // loop. The spans are those of U+00C0 to U+00FF, with the lead byte C3, and U+2080 to U+2FFF,
  // with the lead byte E2 and a second byte from 82 up. Blanks such as U+2003 lie just below the
  // second span.
  EXPECT_EQ(claimed, (0x100 - 0xC0) + (0x3000 - 0x2080));
  // Cut short, a lead byte alone claims nothing.
  EXPECT_FALSE(wide_neither_digit_nor_blank("\xE2", 0));
}

// Test ids and outcomes in every order, several to a line: the matcher that
// reads an ASCII line from its end keeps the match the written pattern finds.
TEST(TestPatterns, PytestTestLinesOfManyCandidatesMatchAsWritten) {
  // Ten tokens in one to five places give 10 + 100 + 1000 + 10000 + 100000 = 111110 lines. Tokens
  // may join into others: two ":" make a "::".
  const std::string tokens[] = {"a", "::", ":", " ", "\t", "PASSED", "SKIPPED", "FAILED", "ED", "x::y"};
  size_t matched = 0;
  std::vector<size_t> pick(5, 0);
  for (size_t count = 1; count <= pick.size(); ++count) {
    std::fill(pick.begin(), pick.end(), 0);
    while (true) {
      std::string line;
      for (size_t k = 0; k < count; ++k) line += tokens[pick[k]];
      if (expect_same(TestPattern::PYTEST_TEST, line, 0)) ++matched;
      // Counts like an odometer whose first wheel turns fastest: with two places, {9, 0} is
      // followed by {0, 1}. Once all wheels have rolled over, k reaches count and this length is
      // done.
      size_t k = 0;
      while (k < count && ++pick[k] == std::size(tokens)) pick[k++] = 0;
      if (k == count) break;
    }
  }
  // Guards against a vacuous pass in which both sides agree only because almost nothing matches.
  EXPECT_GT(matched, 1000u);
}

// Blank runs of every length up to a few blocks, of every blank and ended by
// every kind of byte: each pattern matches as written.
TEST(TestPatterns, BlankRunsOfEveryLengthMatchAsWritten) {
  const std::string blanks[] = {" ", "\t", "\v", "\r", "\f"};
  // 0x08 and 0x0e sit just outside the range from tab to carriage return, and "!" comes right
  // after the space, so a range check that is off by one shows up. "é" makes the line non-ASCII,
  // which sends it past the ASCII-only comparisons.
  const std::string ends[] = {"x", "\x08", "\x0e", "!", "\xc3\xa9"};
  const auto shapes = [](const std::string& run) {
    // The parameter already carries the ending byte, so that byte follows the blanks wherever the
    // shape has a run, in the middle of the line as well as near its end.
    return std::vector<std::string>{
        "ok" + run + "app/x" + run + "0.1s", "RUN" + run + "v1.2" + run + "x", "PASS" + run + "a.ts",
        "=" + run + "test session starts" + run + "=", "3" + run + "passed", "- " + run + "name",
        "Running" + run + "x" + run + "(target", "--- FAIL: a" + run + "(0.1s)", "a::b" + run + "PASSED",
    };
  };
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t b = 0; b < std::size(blanks); ++b) {
      std::string run;
      // Mixes the blanks within a run instead of repeating one. For b = 0 the indexes go 0, 1, 4,
      // 0, 4: space, tab, form feed, space, form feed. b shifts them all, so each blank gets to
      // open a run.
      for (size_t k = 0; k < len; ++k) run += blanks[(b + k * (k % 3)) % std::size(blanks)];
      for (const auto& end : ends)
        for (const auto& line : shapes(run + end))
          for (TestPattern p : kAll) expect_same(p, line, 0);
    }
  }
}

}  // namespace
}  // namespace qm::testing
