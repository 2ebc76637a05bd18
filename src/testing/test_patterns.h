#pragma once
// The 39 patterns of the test-signal classifier. Each is kept exactly as
// written, and matched in time linear in the line: terminal output is outside
// input, classified on the reader thread, and PCRE2's match limits bound the
// steps of one match but not its time (a written pattern can take a quadratic
// walk over a 16 KB line well inside them).
//
// So `match_test_pattern` uses, per pattern, the written form where PCRE2 walks
// it in linear time, an equivalent rewrite where one exists (a leading \d+ can
// only start at a digit run's first digit), or a hand matcher for the lazy and
// doubly-greedy middles; each first checks cheap necessary conditions (a
// literal prefix, a key token). Tests compare every production matcher with
// the written pattern over generated lines. The match limits stay as a backstop.
//
// Lines are valid UTF-8 without a line feed (decoded terminal lines).
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "core/regex.h"

namespace qm::testing {

// Whether the text starts with the literal, compared at the literal's known
// length (no length measured at run time, no call for short literals): the
// classifier asks this many times of every line that may carry a signal.
template <size_t N>
inline bool starts_with_literal(std::string_view s, const char (&literal)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// Whether the character at `i`, whose first byte is 0x80 or above, is surely
// no digit and no blank of any kind (\d, \s, Unicode white space), told from
// its first two bytes without decoding it: U+00C0..U+00FF and U+2080..U+2FFF
// hold none, and box-drawing bars, check marks and bullets live there.
inline bool wide_neither_digit_nor_blank(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  return lead == 0xC3 || (lead == 0xE2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x82);
}

enum class TestPattern {
  PASS_COUNT, FAIL_COUNT, SKIP_COUNT, GO_TEST_COMMAND, VITEST_HEADER, PLAYWRIGHT_HEADER, PYTEST_HEADER,
  CARGO_RUNNING, BUN_HEADER, TAP_HEADER, GO_RUN, JEST_RUNS, CARGO_FINISHED, CARGO_TARGET, VITEST_FILES,
  JEST_SUITES, FAILED_COUNT, VITEST_TESTS, JEST_TESTS, TOTAL_COUNT, CARGO_RESULT, PYTEST_SUMMARY,
  PYTEST_FAILURES, NO_TESTS, PYTEST_NO_TESTS, PLAYWRIGHT_COUNT, BUN_RAN, BUN_COUNT, TAP_COUNT, GO_PACKAGE,
  JEST_FILE, CARGO_TEST, GO_TEST, PYTEST_TEST, BUN_TEST, TAP_TEST, TAP_DIRECTIVE, MARK_TEST, SCRIPT_FILE,
};
inline constexpr size_t kTestPatternCount = static_cast<size_t>(TestPattern::SCRIPT_FILE) + 1;

std::string_view test_pattern_name(TestPattern pattern);
// The pattern as written (and as the classifier means it).
std::string_view test_pattern_text(TestPattern pattern);

// GO_TEST's outcome word and name (its groups 1 and 2) in an ASCII line (as
// `ascii_line` says), or none where it does not match; and whether GO_RUN
// matches one. Asked of every line of verbose Go output, without a match built.
struct GoTestParts {
  std::string_view outcome, name;
};
std::optional<GoTestParts> ascii_go_test_parts(std::string_view line);
bool ascii_go_run(std::string_view line);
// CARGO_TEST's name and outcome word (its groups 1 and 2) in an ASCII line, or
// none where it does not match: asked of every line of Cargo's test output.
struct CargoTestParts {
  std::string_view name, outcome;
};
std::optional<CargoTestParts> ascii_cargo_test_parts(std::string_view line);

// The first match at or after `start` (anchored patterns only match from 0),
// with the written pattern's groups. Linear in the line.
RegexMatch match_test_pattern(TestPattern pattern, std::string_view line, size_t start = 0);

// Whether every byte of the line is ASCII, none of them a line feed.
bool ascii_line(std::string_view line);
// What the classifier asks of a whole line, found in one pass: whether it is
// all ASCII (as `ascii_line`), whether it holds "::", and whether it holds a
// prompt sign ('$', '>' or '#', which a "go test" command line needs).
struct LineBytes {
  bool ascii = true;
  bool double_colon = false;
  bool prompt_sign = true;  // also when not looked for
};
// Without `prompt_signs` they are not looked for, and `prompt_sign` is true.
LineBytes look_at_line(std::string_view line, bool prompt_signs = true);
// The match from the line's start, for a caller that classifies one line with
// many patterns and has looked once whether it is all ASCII (as `ascii_line`
// or `look_at_line` answer: a line feed counts as not ASCII).
RegexMatch match_test_pattern_from_start(TestPattern pattern, std::string_view line, bool ascii);
// The same for a pattern known when compiling: its checks and matcher are
// chosen then, not by a switch on every call.
template <TestPattern pattern>
RegexMatch match_test_pattern_from_start(std::string_view line, bool ascii);

// Cheap conditions every match of the pattern needs (a literal prefix, a key
// token): false means no match anywhere in the line.
bool may_match_test_pattern(TestPattern pattern, std::string_view line);

// Every match of PASS_COUNT, FAIL_COUNT and SKIP_COUNT with its digits, as
// each pattern's successive matches from the line's start find them (one
// pattern's matches in order; the patterns' matches may come interleaved).
void for_each_count(std::string_view line, const std::function<void(TestPattern, std::string_view digits)>& each);
// The same for a caller that has looked whether the line is all ASCII.
void for_each_count(std::string_view line, bool ascii,
                    const std::function<void(TestPattern, std::string_view digits)>& each);

// The sums of those counts in an ASCII line (as `ascii_line` says), indexed by
// pattern (PASS_COUNT, FAIL_COUNT, SKIP_COUNT): a count that overflows 64 bits
// adds 0, and a sum stops at the largest value. `seen` says a pattern matched.
struct CountTotals {
  uint64_t value[3] = {};
  bool seen[3] = {};
};
CountTotals ascii_count_totals(std::string_view line);

// The written pattern through PCRE2, for the tests that hold the two equal.
RegexMatch match_written_test_pattern(TestPattern pattern, std::string_view line, size_t start = 0);

}  // namespace qm::testing
