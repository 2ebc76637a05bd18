#include "testing/test_signals.h"

#include <array>
#include <limits>

#include "core/unicode_text.h"
#include "testing/test_patterns.h"

namespace qm::testing {
namespace {

using P = TestPattern;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool ascii_blank(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Trims Unicode white space, looking at ASCII ends without decoding.
std::string_view trim(std::string_view s) {
  if (s.empty()) return s;
  auto first = static_cast<unsigned char>(s.front()), last = static_cast<unsigned char>(s.back());
  if (first < 0x80 && !ascii_blank(first) && last < 0x80 && !ascii_blank(last)) return s;
  return trim_unicode_white_space(s);
}

std::string_view trim_start(std::string_view s) {
  if (s.empty()) return s;
  auto first = static_cast<unsigned char>(s.front());
  if (first < 0x80 && !ascii_blank(first)) return s;
  size_t begin = 0;
  while (begin < s.size()) {
    Utf8Char c = decode_utf8_at(s, begin);
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    begin += c.length;
  }
  return s.substr(begin);
}

// Bytes that can begin a line that some rule's pattern accepts (rules 2 and 30
// can begin anywhere and are checked apart).
constexpr std::array<bool, 256> kRuleFirstBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("RD=rbTFtNE#o?P-(n0123456789")) t[c] = true;
  for (size_t b = 0x80; b < 256; ++b) t[b] = true;  // marks and digits beyond ASCII
  return t;
}();

TestStatus status_of(std::string_view word) {
  if (word == "FAIL" || word == "fail" || word == "FAILED" || word == "failed" || word == "not ok")
    return TestStatus::Failed;
  if (word == "?" || word == "SKIP" || word == "skip" || word == "SKIPPED" || word == "skipped" || word == "ignored")
    return TestStatus::Skipped;
  return TestStatus::Passed;
}

bool matches(P p, std::string_view line) { return static_cast<bool>(match_test_pattern(p, line)); }

TestSignal started(std::string_view runner, bool restart = false) {
  TestSignal s;
  s.start = true;
  s.restart = restart;
  s.runner = runner;
  return s;
}

TestSignal with_result(std::string_view name, TestStatus status) {
  TestSignal s;
  s.result = TestResult{std::string(name), status};
  return s;
}

std::optional<uint64_t> sum_present(const TestCounts& c) {
  uint64_t sum = 0;
  for (const auto& v : {c.passed, c.failed, c.skipped})
    if (v) sum = add_saturating(sum, *v);
  return sum;
}

// Rule 14: a summary of test counts.
TestSignal test_count_summary(std::string_view line) {
  TestSignal s;
  TestCounts counts = summary_counts(line);
  if (!counts.passed && !counts.failed && !counts.skipped) return s;
  s.reset_counts = true;
  s.end = true;
  if (auto total = match_test_pattern(P::TOTAL_COUNT, line)) {
    std::string_view digits = total.groups[1] ? total.group(line, 1) : total.group(line, 2);
    s.total = parse_count(digits);
  }
  if (!s.total) s.total = sum_present(counts);
  s.counts = counts;
  return s;
}

// Rule 33: a line with a check mark, cross or dash.
TestSignal mark_result(std::string_view line, const RegexMatch& m, std::optional<std::string_view> running) {
  std::string_view name = m.group(line, 1);
  if (running == kRunnerVitest && !match_test_pattern(P::SCRIPT_FILE, name)) return {};
  TestStatus status = TestStatus::Passed;
  if (line.starts_with("×") || line.starts_with("✗") || line.starts_with("✘")) status = TestStatus::Failed;
  else if (line.starts_with("-")) status = TestStatus::Skipped;
  return with_result(name, status);
}

}  // namespace

std::string_view test_status_text(TestStatus status) {
  switch (status) {
    case TestStatus::Passed: return "passed";
    case TestStatus::Failed: return "failed";
    case TestStatus::Skipped: return "skipped";
  }
  return "passed";
}

std::optional<uint64_t> parse_count(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool runner_allows(std::optional<std::string_view> running, std::string_view name) {
  return !running || *running == name;
}

std::string_view normalize_line(std::string_view line) {
  line = trim(line);
  bool stripped = false;
  while (line.starts_with("│") || line.starts_with("┃")) {
    line.remove_prefix(3);
    stripped = true;
  }
  return stripped ? trim_start(line) : line;
}

TestCounts summary_counts(std::string_view line) {
  TestCounts out;
  auto sum = [&](P pattern, std::optional<uint64_t>& into) {
    for (size_t at = 0;;) {
      auto m = match_test_pattern(pattern, line, at);
      if (!m) break;
      into = add_saturating(into.value_or(0), parse_count(m.group(line, 1)).value_or(0));
      at = m.groups[0]->second > at ? m.groups[0]->second : at + 1;
    }
  };
  sum(P::PASS_COUNT, out.passed);
  sum(P::FAIL_COUNT, out.failed);
  sum(P::SKIP_COUNT, out.skipped);
  return out;
}

TestSignal classify_line(std::string_view raw, std::optional<std::string_view> running) {
  const std::string_view line = normalize_line(raw);
  if (line.empty()) return {};
  // Most lines carry no signal: turn them away on their first byte and key tokens.
  if (!kRuleFirstBytes[static_cast<unsigned char>(line[0])] && running != kRunnerGo &&
      line.find("::") == std::string_view::npos)
    return {};

  const auto allows = [&](std::string_view name) { return runner_allows(running, name); };
  RegexMatch m;

  if ((!running || running == kRunnerVitest) && line.starts_with("RERUN ")) return started(kRunnerVitest, true);
  if (running == kRunnerGo && matches(P::GO_TEST_COMMAND, line)) return started(kRunnerGo, true);
  if (matches(P::VITEST_HEADER, line)) return started(kRunnerVitest);
  if ((m = match_test_pattern(P::PLAYWRIGHT_HEADER, line))) {
    TestSignal s = started(kRunnerPlaywright);
    s.total = parse_count(m.group(line, 1));
    return s;
  }
  if (matches(P::PYTEST_HEADER, line)) return started(kRunnerPytest);
  if ((m = match_test_pattern(P::CARGO_RUNNING, line))) {
    TestSignal s = started(kRunnerCargo);
    s.total = parse_count(m.group(line, 1));
    return s;
  }
  if (matches(P::BUN_HEADER, line)) return started(kRunnerBun);
  if (matches(P::TAP_HEADER, line)) return started(kRunnerNode);
  if (matches(P::GO_RUN, line)) return started(kRunnerGo);
  if (matches(P::JEST_RUNS, line)) return started(kRunnerJest);
  if (allows(kRunnerCargo) && matches(P::CARGO_FINISHED, line)) return started(kRunnerCargo, true);
  if (allows(kRunnerCargo) && (m = match_test_pattern(P::CARGO_TARGET, line))) {
    TestSignal s;
    s.runner = kRunnerCargo;
    s.suite = std::string(m.groups[1] ? m.group(line, 1) : m.group(line, 2));
    return s;
  }
  if ((allows(kRunnerVitest) && matches(P::VITEST_FILES, line)) ||
      (allows(kRunnerJest) && matches(P::JEST_SUITES, line))) {
    TestSignal s;
    s.failed = matches(P::FAILED_COUNT, line);
    return s;
  }
  if ((allows(kRunnerVitest) && matches(P::VITEST_TESTS, line)) ||
      (allows(kRunnerJest) && matches(P::JEST_TESTS, line)))
    return test_count_summary(line);
  if (allows(kRunnerCargo) && matches(P::CARGO_RESULT, line)) {
    TestSignal s;
    s.counts = summary_counts(line);
    s.reset_counts = true;
    s.end = true;
    s.failed = line.find("FAILED") != std::string_view::npos;
    return s;
  }
  if (allows(kRunnerPytest) && matches(P::PYTEST_SUMMARY, line)) {
    TestSignal s;
    s.counts = summary_counts(line);
    s.reset_counts = true;
    s.end = true;
    s.failed = matches(P::PYTEST_FAILURES, line);
    return s;
  }
  if (matches(P::NO_TESTS, line)) {
    TestSignal s;
    s.end = true;
    s.total = 0;
    s.failed = line.find("code 0") == std::string_view::npos;
    return s;
  }
  if (allows(kRunnerPytest) && matches(P::PYTEST_NO_TESTS, line)) {
    TestSignal s;
    s.end = true;
    s.failed = true;
    return s;
  }
  if (allows(kRunnerPlaywright) && matches(P::PLAYWRIGHT_COUNT, line)) {
    TestSignal s;
    s.counts = summary_counts(line);
    s.end = true;
    return s;
  }
  if (allows(kRunnerBun) && (m = match_test_pattern(P::BUN_RAN, line))) {
    TestSignal s;
    s.end = true;
    s.total = parse_count(m.group(line, 1));
    return s;
  }
  if (allows(kRunnerBun) && matches(P::BUN_COUNT, line)) {
    TestSignal s;
    s.counts = summary_counts(line);
    return s;
  }
  if (allows(kRunnerNode) && (m = match_test_pattern(P::TAP_COUNT, line))) {
    TestSignal s;
    const uint64_t n = parse_count(m.group(line, 2)).value_or(0);
    std::string_view kind = m.group(line, 1);
    if (kind == "tests") {
      s.total = n;
    } else {
      TestCounts counts;
      if (kind == "pass") counts.passed = n;
      else if (kind == "fail") counts.failed = n;
      else counts.skipped = n;
      s.counts = counts;
    }
    return s;
  }
  if (allows(kRunnerNode) && line.starts_with("# duration_ms ")) {
    TestSignal s;
    s.end = true;
    return s;
  }
  if (allows(kRunnerGo) && (m = match_test_pattern(P::GO_PACKAGE, line))) {
    std::string_view outcome = m.group(line, 1), package = m.group(line, 2);
    TestSignal s = with_result(package, status_of(outcome));
    s.runner = kRunnerGo;
    s.package = std::string(package);
    s.end = true;
    s.failed = outcome == "FAIL";
    return s;
  }
  if (allows(kRunnerGo) && line == "FAIL") {
    TestSignal s;
    s.runner = kRunnerGo;
    s.end = true;
    s.failed = true;
    return s;
  }
  if (allows(kRunnerVitest) && line.starts_with("PASS Waiting for file changes")) {
    TestSignal s;
    s.end = true;
    return s;
  }
  if (allows(kRunnerJest) && (m = match_test_pattern(P::JEST_FILE, line))) {
    TestSignal s = with_result(m.group(line, 2), status_of(m.group(line, 1)));
    s.runner = kRunnerJest;
    return s;
  }
  if (allows(kRunnerCargo) && (m = match_test_pattern(P::CARGO_TEST, line)))
    return with_result(m.group(line, 1), status_of(m.group(line, 2)));
  if (allows(kRunnerGo) && (m = match_test_pattern(P::GO_TEST, line)))
    return with_result(m.group(line, 2), status_of(m.group(line, 1)));
  if (allows(kRunnerPytest) && (m = match_test_pattern(P::PYTEST_TEST, line)))
    return with_result(m.group(line, 1), status_of(m.group(line, 2)));
  if (allows(kRunnerBun) && (m = match_test_pattern(P::BUN_TEST, line)))
    return with_result(m.group(line, 2), status_of(m.group(line, 1)));
  if (allows(kRunnerNode) && (m = match_test_pattern(P::TAP_TEST, line))) {
    TestStatus status = matches(P::TAP_DIRECTIVE, line) ? TestStatus::Skipped : status_of(m.group(line, 1));
    return with_result(m.group(line, 2), status);
  }
  if ((!running || running == kRunnerVitest || running == kRunnerPlaywright || running == kRunnerJest) &&
      (m = match_test_pattern(P::MARK_TEST, line)))
    return mark_result(line, m, running);
  return {};
}

}  // namespace qm::testing
