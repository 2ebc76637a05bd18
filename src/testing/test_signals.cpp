#include "testing/test_signals.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/byte_scan.h"
#include "core/unicode_text.h"
#include "testing/test_patterns.h"

namespace qm::testing {
namespace {

using P = TestPattern;

bool ascii_blank(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
// Neither white space nor the start of a box-drawing bar.
bool visible_ascii(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; }


// The end of the white space that starts at `from`.
size_t skip_white_space(std::string_view s, size_t from) {
  while (from < s.size()) {
    auto b = static_cast<unsigned char>(s[from]);
    if (b < 0x80) {
      if (!ascii_blank(b)) break;
      ++from;
      continue;
    }
    if (wide_neither_digit_nor_blank(s, from)) break;
    Utf8Char c = decode_utf8_at(s, from);
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    from += c.length;
  }
  return from;
}

// Unicode white space off both ends, walking only over what is removed.
std::string_view trim(std::string_view s) {
  size_t begin = skip_white_space(s, 0);
  size_t end = s.size();
  while (end > begin) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!ascii_blank(b)) break;
      --end;
      continue;
    }
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (wide_neither_digit_nor_blank(s, start)) break;
    Utf8Char c = decode_utf8_at(s, start);
    if (!c.valid || start + c.length != end || !is_unicode_white_space(c.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view s) { return s.substr(skip_white_space(s, 0)); }

// Which patterns a line can match, by its first byte: each anchored pattern
// names the bytes it can begin with; the others may match any line.
using PatternSet = uint64_t;
constexpr PatternSet bit(P p) { return PatternSet{1} << static_cast<unsigned>(p); }

struct Start {
  P pattern;
  std::string_view bytes;  // "\x80" stands for every byte from 0x80 up
};
constexpr std::string_view kDigitBytes = "0123456789\x80";
constexpr Start kStarts[] = {
    {P::VITEST_HEADER, "RD"}, {P::PLAYWRIGHT_HEADER, "R"}, {P::PYTEST_HEADER, "="}, {P::CARGO_RUNNING, "r"},
    {P::BUN_HEADER, "b"}, {P::TAP_HEADER, "T"}, {P::GO_RUN, "="}, {P::JEST_RUNS, "R"}, {P::CARGO_FINISHED, "F"},
    {P::CARGO_TARGET, "RD"}, {P::VITEST_FILES, "T"}, {P::JEST_SUITES, "T"}, {P::VITEST_TESTS, "T"},
    {P::JEST_TESTS, "T"}, {P::CARGO_RESULT, "t"}, {P::PYTEST_SUMMARY, "="}, {P::NO_TESTS, "NE"},
    {P::PYTEST_NO_TESTS, "="}, {P::PLAYWRIGHT_COUNT, kDigitBytes}, {P::BUN_RAN, "R"}, {P::BUN_COUNT, kDigitBytes},
    {P::TAP_COUNT, "#"}, {P::GO_PACKAGE, "oF?"}, {P::JEST_FILE, "PF"}, {P::CARGO_TEST, "t"}, {P::GO_TEST, "-"},
    {P::BUN_TEST, "("}, {P::TAP_TEST, "on"}, {P::MARK_TEST, "-\x80"},
};

constexpr PatternSet kAnchored = [] {
  PatternSet anchored = 0;
  for (const auto& s : kStarts) anchored |= bit(s.pattern);
  return anchored;
}();

constexpr std::array<PatternSet, 256> kPatternsByFirstByte = [] {
  std::array<PatternSet, 256> table{};
  for (auto& t : table) t = ~kAnchored;
  for (const auto& s : kStarts) {
    for (char c : s.bytes) {
      auto b = static_cast<unsigned char>(c);
      if (b == 0x80) {
        for (size_t x = 0x80; x < 256; ++x) table[x] |= bit(s.pattern);
      } else {
        table[b] |= bit(s.pattern);
      }
    }
  }
  return table;
}();

// Rules that need more than a pattern begin with these bytes ("RERUN ",
// "# duration_ms ", "FAIL", "PASS Waiting").
constexpr std::array<bool, 256> kPlainRuleFirstBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("R#FP")) t[c] = true;
  return t;
}();

// The running runner, compared as a number on every rule.
enum class Running : uint8_t { None, Go, Vitest, Playwright, Pytest, Cargo, Bun, Node, Jest, Other };

// Asked on every line: the length and first letter leave one name to compare.
Running running_id(std::optional<std::string_view> running) {
  if (!running) return Running::None;
  const std::string_view r = *running;
  const auto is = [r](std::string_view name, Running id) { return r == name ? id : Running::Other; };
  switch (r.size()) {
    case 2: return is(kRunnerGo, Running::Go);
    case 3: return is(kRunnerBun, Running::Bun);
    case 4: return r[0] == 'N' ? is(kRunnerNode, Running::Node) : is(kRunnerJest, Running::Jest);
    case 5: return is(kRunnerCargo, Running::Cargo);
    case 6: return r[0] == 'V' ? is(kRunnerVitest, Running::Vitest) : is(kRunnerPytest, Running::Pytest);
    case 10: return is(kRunnerPlaywright, Running::Playwright);
    default: return Running::Other;
  }
}

TestStatus status_of(std::string_view word) {
  if (word == "FAIL" || word == "fail" || word == "FAILED" || word == "failed" || word == "not ok")
    return TestStatus::Failed;
  if (word == "?" || word == "SKIP" || word == "skip" || word == "SKIPPED" || word == "skipped" || word == "ignored")
    return TestStatus::Skipped;
  return TestStatus::Passed;
}


// A signal is built in place, in the object the tracker reads: it is large,
// and a copy for every line that carries one costs more than finding it.
using Signal = std::optional<TestSignalView>;

// A fresh signal, filled where it will be returned.
template <typename Fill>
[[gnu::always_inline]] inline Signal signal_with(Fill fill) {
  Signal s(std::in_place);
  fill(*s);
  return s;
}

void set_start(TestSignalView& s, std::string_view runner, bool restart = false) {
  s.start = true;
  s.restart = restart;
  s.runner = runner;
}

Signal started(std::string_view runner, bool restart = false) {
  return signal_with([&](TestSignalView& s) { set_start(s, runner, restart); });
}

Signal with_result(std::string_view name, TestStatus status) {
  return signal_with([&](TestSignalView& s) { s.result = TestResultView{name, status}; });
}

std::optional<uint64_t> sum_present(const TestCounts& c) {
  uint64_t sum = 0;
  for (const auto& v : {c.passed, c.failed, c.skipped})
    if (v) sum = add_saturating(sum, *v);
  return sum;
}

// The summary counts of a line whose ASCII look is known.
TestCounts counts_in(std::string_view line, bool ascii) {
  TestCounts out;
  if (ascii) {
    const CountTotals totals = ascii_count_totals(line);
    std::optional<uint64_t>* into[] = {&out.passed, &out.failed, &out.skipped};
    for (size_t k = 0; k < 3; ++k)
      if (totals.seen[k]) *into[k] = totals.value[k];
    return out;
  }
  for_each_count(line, false, [&out](TestPattern pattern, std::string_view digits) {
    std::optional<uint64_t>& into =
        pattern == P::PASS_COUNT ? out.passed : pattern == P::FAIL_COUNT ? out.failed : out.skipped;
    uint64_t count = 0;  // none spelt counts 0
    (void)parse_count_into(digits, count);
    into = add_saturating(into.value_or(0), count);
  });
  return out;
}

// Rule 14: a summary of test counts.
Signal test_count_summary(std::string_view line, bool ascii) {
  Signal s(std::in_place);
  TestCounts counts = counts_in(line, ascii);
  if (!counts.passed && !counts.failed && !counts.skipped) return s;
  s->reset_counts = true;
  s->end = true;
  if (auto total = match_test_pattern_from_start<P::TOTAL_COUNT>(line, ascii)) {
    std::string_view digits = total.groups[1] ? total.group(line, 1) : total.group(line, 2);
    s->total = parse_count(digits);
  }
  if (!s->total) s->total = sum_present(counts);
  s->counts = counts;
  return s;
}

// A Go test's result; its outcome is one of PASS, FAIL and SKIP, told by the first letter.
Signal go_result(const GoTestParts& parts) {
  const TestStatus status = parts.outcome[0] == 'F'   ? TestStatus::Failed
                            : parts.outcome[0] == 'S' ? TestStatus::Skipped
                                                      : TestStatus::Passed;
  return with_result(parts.name, status);
}

// A Cargo test's result; its outcome is one of ok, FAILED and ignored, told by the first letter.
Signal cargo_result(const CargoTestParts& parts) {
  const TestStatus status = parts.outcome[0] == 'F'   ? TestStatus::Failed
                            : parts.outcome[0] == 'i' ? TestStatus::Skipped
                                                      : TestStatus::Passed;
  return with_result(parts.name, status);
}

// Rule 33: a line with a check mark, cross or dash.
Signal mark_result(std::string_view line, const RegexMatch& m, Running run) {
  std::string_view name = m.group(line, 1);
  if (run == Running::Vitest && !match_test_pattern(P::SCRIPT_FILE, name)) return {};
  TestStatus status = TestStatus::Passed;
  if (starts_with_literal(line, "×") || starts_with_literal(line, "✗") || starts_with_literal(line, "✘"))
    status = TestStatus::Failed;
  else if (starts_with_literal(line, "-")) status = TestStatus::Skipped;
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

bool parse_count_into(std::string_view digits, uint64_t& into) {
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  into = value;
  return true;
}

std::optional<uint64_t> parse_count(std::string_view digits) {
  uint64_t value = 0;
  if (!parse_count_into(digits, value)) return std::nullopt;
  return value;
}

bool runner_allows(std::optional<std::string_view> running, std::string_view name) {
  return !running || *running == name;
}

namespace {

// A line with something to take off at one end, kept out of the common path.
[[gnu::noinline]] std::string_view normalize_padded(std::string_view line) {
  // Most of these are indented or padded with ASCII blanks only: when a
  // visible ASCII character ends both sides, nothing else comes off.
  size_t begin = 0, end = line.size();
  while (begin < end && ascii_blank(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && ascii_blank(static_cast<unsigned char>(line[end - 1]))) --end;
  if (begin < end && visible_ascii(line[begin]) && visible_ascii(line[end - 1]))
    return line.substr(begin, end - begin);
  line = trim(line.substr(begin, end - begin));
  bool stripped = false;
  while (starts_with_literal(line, "│") || starts_with_literal(line, "┃")) {
    line.remove_prefix(3);
    stripped = true;
  }
  return stripped ? trim_start(line) : line;
}

}  // namespace

std::string_view normalize_line(std::string_view line) {
  // Most lines begin and end with a visible ASCII character: nothing to take off.
  if (!line.empty() && visible_ascii(line.front()) && visible_ascii(line.back())) return line;
  return normalize_padded(line);
}

TestCounts summary_counts(std::string_view line) { return counts_in(line, ascii_line(line)); }

namespace {

// Most lines carry no signal: their first byte rules out every anchored
// pattern, or the literal text each allowed pattern needs is missing. Inlined
// in both of its callers: asked of every line, its call would cost a share.
[[gnu::always_inline]] inline bool may_carry(std::string_view line, const LineBytes& bytes, Running run) {
  if (line.empty()) return false;
  const auto first = static_cast<unsigned char>(line[0]);
  if (kPlainRuleFirstBytes[first]) return true;
  // While Go runs, a "go test" command line starts it again.
  if (run == Running::Go && bytes.prompt_sign && may_match_test_pattern(P::GO_TEST_COMMAND, line)) return true;
  if (bytes.double_colon && may_match_test_pattern(P::PYTEST_TEST, line)) return true;
  // Every other rule needs an anchored pattern that the first byte allows.
  for (PatternSet left = kPatternsByFirstByte[first] & kAnchored; left != 0; left &= left - 1) {
    if (may_match_test_pattern(static_cast<P>(std::countr_zero(left)), line)) return true;
  }
  return false;
}

// The line's patterns, each tried only when its first byte allows it; `found`
// keeps the match for its groups. Each pattern is named when compiling, so its
// matcher is called directly.
struct Rules {
  // Held by reference: a copy made from the line's two registers is read back
  // as one 16-byte load, which waits for both stores on every line.
  const std::string_view& line;
  PatternSet possible;
  bool ascii;
  RegexMatch m;

  template <P p>
  bool matches() const {
    return (possible & bit(p)) && static_cast<bool>(match_test_pattern_from_start<p>(line, ascii));
  }
  template <P p>
  bool found() {
    if (!(possible & bit(p))) return false;
    m = match_test_pattern_from_start<p>(line, ascii);
    return static_cast<bool>(m);
  }
};

// The rules, in order, for a normalised line that may carry a signal; none
// when no rule holds (an empty signal, not built: it is most of what passes
// the cheap look). Marked hot: its later rules sit behind many tests, and GCC
// would otherwise guess them rarely run and copy their matches and signals
// with slow string moves.
[[gnu::hot]] Signal classify_normalized(std::string_view line, const LineBytes& bytes, Running run) {
  const auto first = static_cast<unsigned char>(line[0]);
  const PatternSet possible = kPatternsByFirstByte[first];

  const auto allows = [run](Running name) { return run == Running::None || run == name; };
  // Most rules' patterns have a faster matcher for ASCII lines.
  Rules rules{line, possible, bytes.ascii, {}};
  RegexMatch& m = rules.m;

  if ((run == Running::None || run == Running::Vitest) && starts_with_literal(line, "RERUN "))
    return started(kRunnerVitest, true);
  if (run == Running::Go && bytes.prompt_sign && rules.matches<P::GO_TEST_COMMAND>()) return started(kRunnerGo, true);
  if (rules.matches<P::VITEST_HEADER>()) return started(kRunnerVitest);
  if (rules.found<P::PLAYWRIGHT_HEADER>()) {
    return signal_with([&](TestSignalView& s) {
      set_start(s, kRunnerPlaywright);
      s.total = parse_count(m.group(line, 1));
    });
  }
  if (rules.matches<P::PYTEST_HEADER>()) return started(kRunnerPytest);
  if (rules.found<P::CARGO_RUNNING>()) {
    return signal_with([&](TestSignalView& s) {
      set_start(s, kRunnerCargo);
      s.total = parse_count(m.group(line, 1));
    });
  }
  if (rules.matches<P::BUN_HEADER>()) return started(kRunnerBun);
  if (rules.matches<P::TAP_HEADER>()) return started(kRunnerNode);
  if ((possible & bit(P::GO_RUN)) && (bytes.ascii ? ascii_go_run(line) : rules.matches<P::GO_RUN>()))
    return started(kRunnerGo);
  if (rules.matches<P::JEST_RUNS>()) return started(kRunnerJest);
  if (allows(Running::Cargo) && rules.matches<P::CARGO_FINISHED>()) return started(kRunnerCargo, true);
  if (allows(Running::Cargo) && rules.found<P::CARGO_TARGET>()) {
    return signal_with([&](TestSignalView& s) {
      s.runner = kRunnerCargo;
      s.suite = m.groups[1] ? m.group(line, 1) : m.group(line, 2);
    });
  }
  if ((allows(Running::Vitest) && rules.matches<P::VITEST_FILES>()) ||
      (allows(Running::Jest) && rules.matches<P::JEST_SUITES>())) {
    return signal_with([&](TestSignalView& s) {
      s.failed = rules.matches<P::FAILED_COUNT>();
    });
  }
  if ((allows(Running::Vitest) && rules.matches<P::VITEST_TESTS>()) ||
      (allows(Running::Jest) && rules.matches<P::JEST_TESTS>()))
    return test_count_summary(line, rules.ascii);
  if (allows(Running::Cargo) && rules.matches<P::CARGO_RESULT>()) {
    return signal_with([&](TestSignalView& s) {
      s.counts = counts_in(line, rules.ascii);
      s.reset_counts = true;
      s.end = true;
      s.failed = line.find("FAILED") != std::string_view::npos;
    });
  }
  if (allows(Running::Pytest) && rules.matches<P::PYTEST_SUMMARY>()) {
    return signal_with([&](TestSignalView& s) {
      s.counts = counts_in(line, rules.ascii);
      s.reset_counts = true;
      s.end = true;
      s.failed = rules.matches<P::PYTEST_FAILURES>();
    });
  }
  if (rules.matches<P::NO_TESTS>()) {
    return signal_with([&](TestSignalView& s) {
      s.end = true;
      s.total = 0;
      s.failed = line.find("code 0") == std::string_view::npos;
    });
  }
  if (allows(Running::Pytest) && rules.matches<P::PYTEST_NO_TESTS>()) {
    return signal_with([&](TestSignalView& s) {
      s.end = true;
      s.failed = true;
    });
  }
  if (allows(Running::Playwright) && rules.matches<P::PLAYWRIGHT_COUNT>()) {
    return signal_with([&](TestSignalView& s) {
      s.counts = counts_in(line, rules.ascii);
      s.end = true;
    });
  }
  if (allows(Running::Bun) && rules.found<P::BUN_RAN>()) {
    return signal_with([&](TestSignalView& s) {
      s.end = true;
      s.total = parse_count(m.group(line, 1));
    });
  }
  if (allows(Running::Bun) && rules.matches<P::BUN_COUNT>()) {
    return signal_with([&](TestSignalView& s) {
      s.counts = counts_in(line, rules.ascii);
    });
  }
  if (allows(Running::Node) && rules.found<P::TAP_COUNT>()) {
    return signal_with([&](TestSignalView& s) {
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
    });
  }
  if (allows(Running::Node) && starts_with_literal(line, "# duration_ms ")) {
    return signal_with([&](TestSignalView& s) {
      s.end = true;
    });
  }
  if (allows(Running::Go) && rules.found<P::GO_PACKAGE>()) {
    std::string_view outcome = m.group(line, 1), package = m.group(line, 2);
    return signal_with([&](TestSignalView& s) {
      s.result = TestResultView{package, status_of(outcome)};
      s.runner = kRunnerGo;
      s.package = package;
      s.end = true;
      s.failed = outcome == "FAIL";
    });
  }
  if (allows(Running::Go) && line == "FAIL") {
    return signal_with([&](TestSignalView& s) {
      s.runner = kRunnerGo;
      s.end = true;
      s.failed = true;
    });
  }
  if (allows(Running::Vitest) && starts_with_literal(line, "PASS Waiting for file changes")) {
    return signal_with([&](TestSignalView& s) {
      s.end = true;
    });
  }
  if (allows(Running::Jest) && rules.found<P::JEST_FILE>()) {
    return signal_with([&](TestSignalView& s) {
      s.result = TestResultView{m.group(line, 2), status_of(m.group(line, 1))};
      s.runner = kRunnerJest;
    });
  }
  if (allows(Running::Cargo) && rules.found<P::CARGO_TEST>())
    return with_result(m.group(line, 1), status_of(m.group(line, 2)));
  if (allows(Running::Go) && (possible & bit(P::GO_TEST))) {
    if (bytes.ascii) {
      if (const auto parts = ascii_go_test_parts(line)) return go_result(*parts);
    } else if (rules.found<P::GO_TEST>()) {
      return with_result(m.group(line, 2), status_of(m.group(line, 1)));
    }
  }
  if (allows(Running::Pytest) && bytes.double_colon && rules.found<P::PYTEST_TEST>())
    return with_result(m.group(line, 1), status_of(m.group(line, 2)));
  if (allows(Running::Bun) && rules.found<P::BUN_TEST>())
    return with_result(m.group(line, 2), status_of(m.group(line, 1)));
  if (allows(Running::Node) && rules.found<P::TAP_TEST>()) {
    TestStatus status = rules.matches<P::TAP_DIRECTIVE>() ? TestStatus::Skipped : status_of(m.group(line, 1));
    return with_result(m.group(line, 2), status);
  }
  if ((run == Running::None || run == Running::Vitest || run == Running::Playwright || run == Running::Jest) &&
      rules.found<P::MARK_TEST>())
    return mark_result(line, m, run);
  return std::nullopt;
}

}  // namespace

TestSignal classify_line(std::string_view raw, std::optional<std::string_view> running) {
  const std::optional<TestSignalView> view = classify_carrying_line(raw, running);
  if (!view) return {};
  TestSignal s;
  s.total = view->total;
  s.counts = view->counts;
  if (view->suite) s.suite = std::string(*view->suite);
  if (view->package) s.package = std::string(*view->package);
  if (view->result) s.result = TestResult{std::string(view->result->name), view->result->status};
  s.runner = view->runner;
  s.start = view->start;
  s.restart = view->restart;
  s.reset_counts = view->reset_counts;
  s.end = view->end;
  s.failed = view->failed;
  return s;
}

namespace {

// Whether a long line holds "::". Up to its first colon with memchr, which
// skips a line without colons faster than a block scan; from there a block at
// a time, as colons may come thick ("Tests: …" summaries run together).
bool has_double_colon(std::string_view line) {
  const char* const p = line.data();
  const size_t n = line.size();
  const void* colon = std::memchr(p, ':', n);
  if (colon == nullptr) return false;
  size_t i = static_cast<size_t>(static_cast<const char*>(colon) - p);
  for (; i + ByteBlock::kSize + 1 <= n; i += ByteBlock::kSize)
    if ((ByteBlock(p + i).equal(':') & ByteBlock(p + i + 1).equal(':')) != 0) return true;
  for (; i + 1 < n; ++i)
    if (p[i] == ':' && p[i + 1] == ':') return true;
  return false;
}

// A long line is looked at for ASCII only when it may carry.
[[gnu::noinline]] Signal classify_long_line(std::string_view line, Running run) {
  LineBytes bytes;
  bytes.double_colon = has_double_colon(line);
  if (!may_carry(line, bytes, run)) return std::nullopt;
  bytes.ascii = ascii_line(line);
  return classify_normalized(line, bytes, run);
}

}  // namespace

std::optional<TestSignalView> classify_carrying_line(std::string_view raw, std::optional<std::string_view> running) {
  const std::string_view line = normalize_line(raw);
  const Running run = running_id(running);
  if (line.size() > 128) [[unlikely]] return classify_long_line(line, run);
  // One pass tells the cheap look and the rules what they ask of the whole line.
  // Only a "go test" command while Go runs asks for a prompt sign.
  const LineBytes bytes = look_at_line(line, run == Running::Go);
  // Most of verbose Go and Cargo output, told by its first byte: no rule
  // before the runner's own can take an ASCII line that starts a Go test or
  // gives a result, but Go's "go test" command, which needs a prompt sign, and
  // Cargo's summary.
  if (bytes.ascii && !line.empty()) {
    const bool go = run == Running::None || (run == Running::Go && !bytes.prompt_sign);
    switch (line[0]) {
      case '=':
        if (go && ascii_go_run(line)) return started(kRunnerGo);
        break;
      case '-':
        if (!go) break;
        if (const auto parts = ascii_go_test_parts(line)) return go_result(*parts);
        break;
      case 't':
        if ((run == Running::None || run == Running::Cargo) && starts_with_literal(line, "test ") &&
            !starts_with_literal(line, "test result: ")) {
          if (const auto parts = ascii_cargo_test_parts(line)) return cargo_result(*parts);
        }
        break;
      default: break;
    }
  }
  if (!may_carry(line, bytes, run)) return std::nullopt;
  return classify_normalized(line, bytes, run);
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace qm::testing
