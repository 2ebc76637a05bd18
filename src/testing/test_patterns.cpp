#include "testing/test_patterns.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/byte_scan.h"
#include "core/unicode_text.h"

namespace qm::testing {
namespace {

using P = TestPattern;

struct PatternRow {
  std::string_view name;
  std::string_view written;
  // What production runs: the written text, an equivalent rewrite, or empty for a hand matcher.
  std::string_view production;
};

// Rewrites, each proved equal to its written form by the differential tests:
// - a leading \d+ can only start a leftmost match at a digit run's first digit,
//   so (?:\G|(?<!\d)) and possessive runs change no match;
// - PYTEST_NO_TESTS: after the blank, ".*\s*=+$" holds exactly when the rest
//   ends with "=";
// - JEST_FILE: the file part may begin with the last blank only when the first
//   non-blank is the dot; the branch reset keeps that case as its second try.
constexpr std::array<PatternRow, kTestPatternCount> kRows = {{
    {"PASS_COUNT", R"((?i)(\d+)\s+pass(?:ed)?\b)", R"((?i)(?:\G|(?<!\d))(\d++)\s++pass(?:ed)?\b)"},
    {"FAIL_COUNT", R"((?i)(\d+)\s+fail(?:ed|ure|ures)?\b)", R"((?i)(?:\G|(?<!\d))(\d++)\s++fail(?:ed|ure|ures)?\b)"},
    {"SKIP_COUNT", R"((?i)(\d+)\s+(?:skip(?:ped)?|todo|ignored|deselected)\b)",
     R"((?i)(?:\G|(?<!\d))(\d++)\s++(?:skip(?:ped)?|todo|ignored|deselected)\b)"},
    {"GO_TEST_COMMAND", R"(^.*[$>#]\s*go\s+test\b)", R"(^.*[$>#]\s*go\s+test\b)"},
    {"VITEST_HEADER", R"(^(?:RUN|DEV)\s+v?\d[\w.-]*\s+\S)", R"(^(?:RUN|DEV)\s+v?\d[\w.-]*\s+\S)"},
    {"PLAYWRIGHT_HEADER", R"(^Running (\d+) tests? using \d+ workers?)", R"(^Running (\d+) tests? using \d+ workers?)"},
    {"PYTEST_HEADER", R"(^=+\s*test session starts\s*=+)", R"(^=+\s*test session starts\s*=+)"},
    {"CARGO_RUNNING", R"(^running (\d+) tests?$)", R"(^running (\d+) tests?$)"},
    {"BUN_HEADER", R"(^bun test v\d)", R"(^bun test v\d)"},
    {"TAP_HEADER", R"(^TAP version \d+)", R"(^TAP version \d+)"},
    {"GO_RUN", R"(^=== RUN\s+)", R"(^=== RUN\s+)"},
    {"JEST_RUNS", R"(^RUNS\s+\S)", R"(^RUNS\s+\S)"},
    {"CARGO_FINISHED", R"(^Finished\s+.*\btest\b.*target\(s\))", ""},
    {"CARGO_TARGET", R"(^(?:Running\s+(.+?)\s+\(target|Doc-tests\s+(.+)))", ""},
    {"VITEST_FILES", R"(^Test Files\s)", R"(^Test Files\s)"},
    {"JEST_SUITES", R"(^Test Suites:?\s)", R"(^Test Suites:?\s)"},
    {"FAILED_COUNT", R"(\d+ failed)", R"((?:\G|(?<!\d))\d++ failed)"},
    {"VITEST_TESTS", R"(^Tests\s)", R"(^Tests\s)"},
    {"JEST_TESTS", R"(^Tests:\s)", R"(^Tests:\s)"},
    {"TOTAL_COUNT", R"(\((\d+)\)|\b(\d+) total)", R"(\((\d+)\)|\b(\d+) total)"},
    {"CARGO_RESULT", R"(^test result: (?:ok|FAILED)\.)", R"(^test result: (?:ok|FAILED)\.)"},
    {"PYTEST_SUMMARY", R"(^=+.*\d+ (?:passed|failed|skipped|error).*\d.*(?:s|seconds)\s*=+$)", ""},
    {"PYTEST_FAILURES", R"(\d+ (?:failed|errors?))", R"((?:\G|(?<!\d))\d++ (?:failed|errors?))"},
    {"NO_TESTS", R"(^(?:No (?:test files|tests) found|Error: No tests found))",
     R"(^(?:No (?:test files|tests) found|Error: No tests found))"},
    {"PYTEST_NO_TESTS", R"(^=+\s*(?:no tests ran|\d+ errors?) .*\s*=+$)",
     R"(^=++\s*+(?:no tests ran|\d++ errors?) .*=$)"},
    {"PLAYWRIGHT_COUNT", R"(^\d+ (?:passed|failed|skipped)(?:\s|\(|$))", R"(^\d+ (?:passed|failed|skipped)(?:\s|\(|$))"},
    {"BUN_RAN", R"(^Ran (\d+) tests? across )", R"(^Ran (\d+) tests? across )"},
    {"BUN_COUNT", R"(^\d+ (pass|fail|skip)$)", R"(^\d+ (pass|fail|skip)$)"},
    {"TAP_COUNT", R"(^# (tests|pass|fail|skipped) (\d+))", R"(^# (tests|pass|fail|skipped) (\d+))"},
    {"GO_PACKAGE", R"(^(ok|FAIL|\?)\s+(\S+)\s+(?:[\d.]+s|\(cached\)|\[no test files\]|\[build failed\]))",
     R"(^(ok|FAIL|\?)\s+(\S+)\s+(?:[\d.]+s|\(cached\)|\[no test files\]|\[build failed\]))"},
    {"JEST_FILE", R"(^(PASS|FAIL)\s+(.+\.(?:[cm]?[jt]sx?|py))(?:\s|$))",
     R"(^(PASS|FAIL)(?|\s++(.+\.(?:[cm]?[jt]sx?|py))(?:\s|$)|\s+(\s\.(?:[cm]?[jt]sx?|py))(?:\s|$)))"},
    {"CARGO_TEST", R"(^test (.+) \.{3} (ok|FAILED|ignored))", R"(^test (.+) \.{3} (ok|FAILED|ignored))"},
    {"GO_TEST", R"(^--- (PASS|FAIL|SKIP): (.+?)(?: \([\d.]+s\))?$)", R"(^--- (PASS|FAIL|SKIP): (.+?)(?: \([\d.]+s\))?$)"},
    {"PYTEST_TEST", R"(^(.+::\S+)\s+(PASSED|FAILED|SKIPPED))", ""},
    {"BUN_TEST", R"(^\((pass|fail|skip)\)\s+(.+))", R"(^\((pass|fail|skip)\)\s+(.+))"},
    {"TAP_TEST", R"(^(ok|not ok)\s+\d+\s+(?:- )?(.+))", R"(^(ok|not ok)\s+\d+\s+(?:- )?(.+))"},
    {"TAP_DIRECTIVE", R"(# (?:SKIP|TODO))", R"(# (?:SKIP|TODO))"},
    {"MARK_TEST", R"(^[✓✔√×✗✘-]\s+(?:\d+\s+)?(.+?)(?:\s+\([\d.]+\s*m?s\))?$)", ""},
    {"SCRIPT_FILE", R"(^\S+\.(?:[cm]?[jt]sx?)(?:\s|$))", R"(^\S+\.(?:[cm]?[jt]sx?)(?:\s|$))"},
}};

const PatternRow& row(P p) { return kRows[static_cast<size_t>(p)]; }

using Regexes = std::array<std::optional<Regex>, kTestPatternCount>;

// The texts are constants of this file: a failure is a programming fault.
Regex compile_constant(std::string_view text) {
  auto re = Regex::compile(text);
  if (!re) std::abort();
  return std::move(*re);
}

Regexes compile_all(bool written) {
  Regexes out;
  for (size_t i = 0; i < kTestPatternCount; ++i) {
    std::string_view text = written ? kRows[i].written : kRows[i].production;
    if (!text.empty()) out[i] = compile_constant(text);
  }
  return out;
}

// Pieces the hand matchers search with.
struct Helpers {
  Regex word_test = compile_constant(R"(\btest\b)");
  Regex summary_word = compile_constant(R"((?<=\d) (?:passed|failed|skipped|error))");
  Regex digit = compile_constant(R"(\d)");
};

// Compiled once per process, on first use, shared by every thread.
const Regexes& production() {
  static const Regexes compiled = compile_all(false);
  return compiled;
}
const Helpers& helpers() {
  static const Helpers h;
  return h;
}

// ---- UTF-8 steps over valid text ----
[[gnu::always_inline]] inline size_t char_len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
char32_t char_at(std::string_view s, size_t i) { return decode_utf8_at(s, i).code_point; }
[[gnu::always_inline]] inline size_t prev_char(std::string_view s, size_t i) {
  --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}
[[gnu::always_inline]] inline bool space_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
  return !wide_neither_digit_nor_blank(s, i) && regex_space(char_at(s, i));
}
[[gnu::always_inline]] inline bool digit_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b >= '0' && b <= '9';
  return !wide_neither_digit_nor_blank(s, i) && regex_digit(char_at(s, i));
}
[[gnu::always_inline]] inline size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && space_at(s, i)) i += char_len(s, i);
  return i;
}
[[gnu::always_inline]] inline size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && digit_at(s, i)) i += char_len(s, i);
  return i;
}
// The start of the run of spaces that ends at i.
[[gnu::always_inline]] inline size_t spaces_before(std::string_view s, size_t i) {
  while (i > 0) {
    size_t p = prev_char(s, i);
    if (!space_at(s, p)) break;
    i = p;
  }
  return i;
}

using Span = std::pair<size_t, size_t>;

// The first place of `text` at or after `from`, or npos. Lines can hold
// thousands of the text's first byte where the text is not: memmem looks
// for more than that byte.
size_t find_text(std::string_view s, std::string_view text, size_t from = 0) {
  if (from > s.size()) return std::string_view::npos;
  const void* at = memmem(s.data() + from, s.size() - from, text.data(), text.size());
  return at != nullptr ? static_cast<size_t>(static_cast<const char*>(at) - s.data()) : std::string_view::npos;
}

[[gnu::always_inline]] inline RegexMatch matched(std::initializer_list<std::optional<Span>> groups) {
  return RegexMatch{MatchOutcome::Match, RegexGroups(groups)};
}

// ^Finished\s+.*\btest\b.*target\(s\): some whole word "test" after the blank,
// and "target(s)" after it; the match ends after the last "target(s)".
RegexMatch match_cargo_finished(std::string_view line) {
  if (!starts_with_literal(line, "Finished") || line.size() <= 8 || !space_at(line, 8)) return {};
  const size_t after_blank = 8 + char_len(line, 8);
  size_t last = line.rfind("target(s)");
  if (last == std::string_view::npos || last < after_blank) return {};
  auto word = helpers().word_test.match(line, after_blank);
  if (!word) return word;
  if (last < word.groups[0]->second) return {};
  return matched({Span{0, last + 9}});
}

// ^(?:Running\s+(.+?)\s+\(target|Doc-tests\s+(.+)). The lazy name ends at the
// first blank run that is followed by "(target"; only when no such run follows
// the name's greedy start may the name begin inside the first blank run.
RegexMatch match_cargo_target(std::string_view line) {
  const size_t n = line.size();
  if (starts_with_literal(line, "Running")) {
    if (n <= 7 || !space_at(line, 7)) return {};
    const size_t a = skip_spaces(line, 7);
    if (a < n) {
      const size_t a_next = a + char_len(line, a);
      for (size_t r = find_text(line, "(target", a); r != std::string_view::npos; r = find_text(line, "(target", r + 1)) {
        const size_t w = spaces_before(line, r);
        if (w == r) continue;  // no blank before it
        const size_t e = std::max(w, a_next);
        if (e < r) return matched({Span{0, r + 7}, Span{a, e}, std::nullopt});
      }
      if (!starts_with_literal(line.substr(a), "(target")) return {};
    }
    // "(target" right after the blanks (or nothing at all): the name is the
    // next-to-last blank, when the run holds three blanks or more.
    if (a == n) return {};
    const size_t last = prev_char(line, a);
    if (last <= 7) return {};
    const size_t name = prev_char(line, last);
    if (name <= 7) return {};
    return matched({Span{0, a + 7}, Span{name, last}, std::nullopt});
  }
  if (starts_with_literal(line, "Doc-tests")) {
    if (n <= 9 || !space_at(line, 9)) return {};
    size_t b = skip_spaces(line, 9);
    if (b == n) {
      b = prev_char(line, n);
      if (b <= 9) return {};
    }
    return matched({Span{0, n}, std::nullopt, Span{b, n}});
  }
  return {};
}

// ^=+.*\d+ (?:passed|failed|skipped|error).*\d.*(?:s|seconds)\s*=+$: the line
// ends in "s", blanks and "="s; before that "s" a digit follows the first
// "<digit> passed|failed|skipped|error".
// On an ASCII line, the end of the first (?<=\d) (?:passed|failed|skipped|error)
// from 1, and the first \d at or after `from`.
std::optional<size_t> ascii_summary_word_end(std::string_view s) {
  for (size_t p = s.find(' ', 1); p != std::string_view::npos; p = s.find(' ', p + 1)) {
    if (s[p - 1] < '0' || s[p - 1] > '9') continue;
    for (std::string_view word : {" passed", " failed", " skipped", " error"})
      if (s.substr(p).starts_with(word)) return p + word.size();
  }
  return std::nullopt;
}

RegexMatch match_pytest_summary(std::string_view line, bool ascii) {
  const size_t n = line.size();
  if (n == 0 || line[0] != '=') return {};
  size_t end = n;
  while (end > 0 && line[end - 1] == '=') --end;
  if (end == n || end == 0) return {};
  end = spaces_before(line, end);
  if (end == 0 || line[end - 1] != 's') return {};
  const size_t s_pos = end - 1;
  if (ascii) {
    auto word_end = ascii_summary_word_end(line);
    if (!word_end) return {};
    const size_t digit = line.find_first_of("0123456789", *word_end);
    if (digit == std::string_view::npos || digit >= s_pos) return {};
    return matched({Span{0, n}});
  }
  auto word = helpers().summary_word.match(line, 1);
  if (!word) return word;
  auto digit = helpers().digit.match(line, word.groups[0]->second);
  if (!digit) return digit;
  if (digit.groups[0]->first >= s_pos) return {};
  return matched({Span{0, n}});
}

// ^(.+::\S+)\s+(PASSED|FAILED|SKIPPED): the id ends at the end of the last run
// of non-blanks that holds "::" (not at the line's start) with a character
// after it, and is followed by blanks and an outcome.
bool a_space(char c);

RegexMatch match_pytest_test(std::string_view line) {
  const size_t n = line.size();
  if (line.find("::") == std::string_view::npos) return {};
  RegexMatch best;
  size_t s = 0;
  while (s < n) {
    if (space_at(line, s)) {
      s += char_len(line, s);
      continue;
    }
    size_t e = s;
    while (e < n && !space_at(line, e)) e += char_len(line, e);
    const size_t from = std::max<size_t>(s, 1);
    size_t p = line.substr(0, e).find("::", from);
    if (p != std::string_view::npos && p + 2 < e && e < n) {
      const size_t r = skip_spaces(line, e);
      std::string_view rest = line.substr(r);
      for (std::string_view outcome : {"PASSED", "FAILED", "SKIPPED"}) {
        if (rest.starts_with(outcome)) {
          best = matched({Span{0, r + outcome.size()}, Span{0, e}, Span{r, r + outcome.size()}});
          break;
        }
      }
    }
    s = e;
  }
  return best;
}

// The same on an ASCII line, read from its end: an outcome right after a blank
// run ends the match of the id before that run, and the greedy id ends as late
// as it can, so the first outcome from the right whose id holds "::" decides.
RegexMatch ascii_pytest_test(std::string_view s) {
  // p: where "ED" ends an outcome word, found from the right.
  for (size_t p = s.size() < 2 ? 0 : s.size() - 2; p >= 5; --p) {
    if (s[p + 1] != 'D' || s[p] != 'E') continue;
    size_t w = 0;  // the outcome word's length
    const char* word = s.data() + p - 4;
    if (std::memcmp(word, "PASSED", 6) == 0 || std::memcmp(word, "FAILED", 6) == 0) w = 6;
    else if (p >= 6 && std::memcmp(word - 1, "SKIPPED", 7) == 0) w = 7;
    if (w == 0) continue;
    const size_t r = p + 2 - w;
    if (!a_space(s[r - 1])) continue;
    size_t e = r - 1;
    while (e > 0 && a_space(s[e - 1])) --e;
    if (e == 0) continue;
    size_t token = e - 1;
    while (token > 0 && !a_space(s[token - 1])) --token;
    const size_t colons = std::string_view(s.data(), e).find("::", std::max<size_t>(token, 1));
    if (colons != std::string_view::npos && colons + 2 < e)
      return matched({Span{0, r + w}, Span{0, e}, Span{r, r + w}});
  }
  return {};
}

// The length of the mark [✓✔√×✗✘-] that starts the line, or 0: its bytes
// compared, as many lines begin with another wide character.
size_t mark_length(std::string_view line) {
  if (line.empty()) return 0;
  if (line[0] == '-') return 1;
  if (starts_with_literal(line, "×")) return 2;
  if (line.size() < 3 || line[0] != '\xE2') return 0;
  if (line[1] == '\x9C') {
    switch (line[2]) {
      case '\x93': case '\x94': case '\x97': case '\x98': return 3;  // ✓ ✔ ✗ ✘
      default: return 0;
    }
  }
  return line[1] == '\x88' && line[2] == '\x9A' ? 3 : 0;  // √
}

// ^[✓✔√×✗✘-]\s+(?:\d+\s+)?(.+?)(?:\s+\([\d.]+\s*m?s\))?$: the name starts where
// the greedy prefix leaves it (the lazy part always succeeds at the line's end);
// it ends where the duration begins, when the line ends with one.
RegexMatch match_mark_test(std::string_view line) {
  const size_t n = line.size();
  const size_t first = mark_length(line);
  if (first == 0) return {};
  if (first >= n || !space_at(line, first)) return {};
  const size_t a = skip_spaces(line, first);
  size_t g;
  if (a == n) {
    g = prev_char(line, n);  // the name is the last blank
    if (g == first) return {};
  } else {
    g = a;
    if (digit_at(line, a)) {
      const size_t b = skip_digits(line, a);
      if (b < n && space_at(line, b)) {
        const size_t c = skip_spaces(line, b);
        if (c < n) {
          g = c;
        } else if (prev_char(line, n) != b) {
          g = prev_char(line, n);
        }
      }
    }
  }
  const size_t g_next = g + char_len(line, g);

  // The duration, read from the end: blanks "(" digits-and-dots blanks "m"? "s)".
  size_t e = n;
  if (n >= 2 && line[n - 1] == ')' && line[n - 2] == 's') {
    size_t pos = n - 2;
    if (pos > 0 && line[pos - 1] == 'm') --pos;
    pos = spaces_before(line, pos);
    size_t digits = pos;
    while (digits > 0) {
      size_t p = prev_char(line, digits);
      if (line[p] != '.' && !digit_at(line, p)) break;
      digits = p;
    }
    if (digits < pos && digits > 0 && line[digits - 1] == '(') {
      const size_t paren = digits - 1;
      const size_t w = spaces_before(line, paren);
      if (w < paren && std::max(w, g_next) < paren) e = std::max(w, g_next);
    }
  }
  return matched({Span{0, n}, Span{g, e}});
}

// ---- ASCII lines ----
// Most lines are plain ASCII. On those \d, \s and \w mean [0-9], [\t-\r ] and
// [0-9A-Za-z_], and caseless letters have no other forms (as U+017F has for
// "s"), so the unanchored count patterns are matched by hand there: the
// written forms run through PCRE2 costs more than everything else a line
// takes. Other lines keep the regular expressions.

// No byte above 0x7F, eight bytes at a time. A line feed counts as non-ASCII
// here: "." and "$" treat it apart, and decoded lines hold none. One pass, and
// the last word overlaps the one before it instead of a byte loop.
bool all_ascii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto bad = [](uint64_t x) {
    const uint64_t lf = x ^ (kOnes * '\n');
    return (x | ((lf - kOnes) & ~lf)) & kHighs;  // a high bit, or a byte equal to '\n'
  };
  const size_t n = s.size();
  if (n < 8) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') return false;
    return true;
  }
  uint64_t x;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&x, s.data() + i, 8);
    if (bad(x) != 0) return false;
  }
  std::memcpy(&x, s.data() + n - 8, 8);
  return bad(x) == 0;
}

bool a_digit(char c) { return c >= '0' && c <= '9'; }
bool a_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool a_word(char c) { return a_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
char a_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `word` (lower case) is at i, letters compared caseless.
[[gnu::always_inline]] inline bool caseless_at(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  if (word.size() <= 8 && s.size() - i >= 8) {
    // The keywords are letters only: a byte with bit 5 set is that letter's
    // lower case exactly when the byte is the letter in either case.
    uint64_t text, want = 0;
    std::memcpy(&text, s.data() + i, 8);
    // Assembled in a register: a short copy into memory read back whole waits on its stores.
    for (size_t k = 0; k < word.size(); ++k) want |= uint64_t{static_cast<unsigned char>(word[k])} << (8 * k);
    const uint64_t mask = word.size() == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * word.size())) - 1;
    if constexpr (std::endian::native == std::endian::little) return ((text | 0x2020202020202020ull) & mask) == want;
  }
  for (size_t k = 0; k < word.size(); ++k)
    if (a_lower(s[i + k]) != word[k]) return false;
  return true;
}
bool word_ends(std::string_view s, size_t i) { return i == s.size() || !a_word(s[i]); }

// The first ASCII digit at or after i (or the end), eight bytes at a time:
// summary lines hold long stretches of words between their counts.
// The high bit of every byte of `x` that is an ASCII digit.
inline uint64_t digit_bytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // Low seven bits only, so no sum carries into the next byte; bytes above
  // 0x7F are no digits.
  const uint64_t low = x & ~kHighs;
  return (low + kOnes * (0x80 - '0')) & ~(low + kOnes * (0x80 - '9' - 1)) & ~x & kHighs;
}

size_t next_digit(std::string_view s, size_t i) {
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      if (const uint64_t digits = digit_bytes(x); digits != 0)
        return i + static_cast<size_t>(std::countr_zero(digits)) / 8;
    }
  }
  while (i < n && !a_digit(s[i])) ++i;
  return i;
}

// A run of digits and what follows it: [begin, digits) the digits, [begin, end) the match.
struct CountHit {
  size_t begin, digits, end;
};

// The count patterns all begin with \d+: a leftmost match begins at the first
// digit of a run (or at `start` inside one), takes the whole run, and holds
// when `tail` finds its end after the run. Each run is looked at once.
template <typename Tail>
std::optional<CountHit> ascii_digit_run(std::string_view s, size_t start, Tail tail) {
  const size_t n = s.size();
  for (size_t i = start; i < n;) {
    if (!a_digit(s[i])) {
      i = next_digit(s, i + 1);
      continue;
    }
    size_t r = i;
    while (r < n && a_digit(s[r])) ++r;
    if (auto end = tail(s, r)) return CountHit{i, r, *end};
    i = r;
  }
  return std::nullopt;
}

// \d+ followed right away by one of `tails` (tried in order); no groups.
RegexMatch ascii_count_tail(std::string_view s, size_t start, std::initializer_list<std::string_view> tails) {
  auto hit = ascii_digit_run(s, start, [tails](std::string_view t, size_t r) -> std::optional<size_t> {
    for (std::string_view tail : tails)
      if (t.substr(r).starts_with(tail)) return r + tail.size();
    return std::nullopt;
  });
  if (!hit) return {};
  return matched({Span{hit->begin, hit->end}});
}

// \((\d+)\)|\b(\d+) total: at each place the first branch, then the second.
RegexMatch ascii_total(std::string_view s, size_t start) {
  const size_t n = s.size();
  for (size_t i = start; i < n; ++i) {
    if (s[i] == '(' && i + 1 < n && a_digit(s[i + 1])) {
      size_t r = i + 1;
      while (r < n && a_digit(s[r])) ++r;
      if (r < n && s[r] == ')') return matched({Span{i, r + 1}, Span{i + 1, r}, std::nullopt});
    }
    if (a_digit(s[i]) && (i == 0 || !a_word(s[i - 1]))) {
      size_t r = i;
      while (r < n && a_digit(s[r])) ++r;
      if (starts_with_literal(s.substr(r), " total")) return matched({Span{i, r + 6}, std::nullopt, Span{i, r}});
    }
  }
  return {};
}

// ^.*[$>#]\s*go\s+test\b: the greedy .* makes the match end at the last
// prompt sign that "go test" follows.
RegexMatch ascii_go_test_command(std::string_view s) {
  for (size_t q = s.size(); q-- > 0;) {
    if (s[q] != '$' && s[q] != '>' && s[q] != '#') continue;
    size_t i = q + 1;
    while (i < s.size() && a_space(s[i])) ++i;
    if (!starts_with_literal(s.substr(i), "go")) continue;
    size_t j = i + 2;
    while (j < s.size() && a_space(s[j])) ++j;
    if (j == i + 2 || !starts_with_literal(s.substr(j), "test") || !word_ends(s, j + 4)) continue;
    return matched({Span{0, j + 4}});
  }
  return {};
}

// Anchored patterns of a literal start and little else: a call into PCRE2
// costs more than the whole test. Each answers the match from 0, or none.
// Most blank runs are a byte or two; a padded line's can be thousands of
// bytes, and those are crossed sixteen at a time.
size_t ascii_spaces_end(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (int k = 0; k < 4; ++k, ++i)
    if (i >= n || !a_space(s[i])) return i;
  for (; i + ByteBlock::kSize <= n; i += ByteBlock::kSize) {
    const ByteBlock block(s.data() + i);
    const uint32_t blank = block.equal(' ') | (~block.outside('\t', '\r') & 0xFFFF);
    if (blank != 0xFFFF) return i + first_in_mask(~blank & 0xFFFF);
  }
  while (i < n && a_space(s[i])) ++i;
  return i;
}
size_t ascii_digits_end(std::string_view s, size_t i) {
  while (i < s.size() && a_digit(s[i])) ++i;
  return i;
}
bool ascii_space_at(std::string_view s, size_t i) { return i < s.size() && a_space(s[i]); }

struct AsciiCountHit {
  P pattern;
  size_t begin, digits_end, end;  // the digits are [begin, digits_end), the match [begin, end)
  uint64_t value;
  bool overflow;  // the digits spell more than 2^64 - 1
};

// A keyword's letters as the eight bytes from its start read (lower case, little-endian).
constexpr uint64_t keyword_bits(std::string_view word) {
  uint64_t bits = 0;
  for (size_t k = 0; k < word.size() && k < 8; ++k) bits |= uint64_t{static_cast<unsigned char>(word[k])} << (8 * k);
  return bits;
}

// Whether the keyword of `size` letters (at most eight, `bits` as
// keyword_bits gives them) is at k and a \b follows. `text` holds the eight
// bytes from k with bit 5 set, when `whole` says eight are there: that makes a
// byte its letter's lower case exactly when it is the letter in either case.
template <uint64_t bits, size_t size>
[[gnu::always_inline]] inline bool keyword_at(std::string_view s, size_t k, uint64_t text, bool whole,
                                              std::string_view word) {
  static_assert(size <= 8);
  constexpr uint64_t mask = size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
  const bool at = whole && std::endian::native == std::endian::little ? (text & mask) == bits : caseless_at(s, k, word);
  return at && word_ends(s, k + size);
}
#define QM_KEYWORD_AT(word) keyword_at<keyword_bits(word), std::string_view(word).size()>(s, k, text, whole, word)

// The value of a digit run, or none past 2^64 - 1.
std::optional<uint64_t> long_run_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits)
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  return value;
}

// The next match of PASS_COUNT, FAIL_COUNT or SKIP_COUNT in an ASCII line,
// from `at` (which no digit precedes inside a run), with the digits' value.
// Summary lines can hold thousands of counts, so one pass does it all: the
// digits are read as they are crossed, and the keyword's first letter tells
// which set alone can match.
[[gnu::always_inline]] inline std::optional<AsciiCountHit> next_ascii_count(std::string_view s, size_t at) {
  const char* const p = s.data();
  const size_t n = s.size();
  // Counts mostly come a few bytes apart (a blank, ", ", tabs): the first
  // ten bytes from i are looked at here, the rest by the scan.
  auto digit_from = [&](size_t i) {
    if (i < n && a_digit(p[i])) return i;
    if (i + 1 < n && a_digit(p[i + 1])) return i + 1;
    if (i + 2 >= n) return n;
    i += 2;
    if constexpr (std::endian::native == std::endian::little) {
      if (i + 8 <= n) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        const uint64_t digits = digit_bytes(x);
        return digits != 0 ? i + static_cast<size_t>(std::countr_zero(digits)) / 8 : next_digit(s, i + 8);
      }
    }
    return next_digit(s, i);
  };
  for (size_t i = digit_from(at); i < n; i = digit_from(i)) {
    const size_t begin = i;
    uint64_t value = 0;
    size_t r = i;
    do value = value * 10 + static_cast<uint64_t>(p[r++] - '0');
    while (r < n && a_digit(p[r]));
    i = r;
    if (r == n || !a_space(p[r])) continue;
    const size_t k = r + 1 < n && a_space(p[r + 1]) ? ascii_spaces_end(s, r + 1) : r + 1;
    if (k == n) break;
    uint64_t text = 0;
    const bool whole = n - k >= 8;
    if (whole) {
      std::memcpy(&text, p + k, 8);
      text |= 0x2020202020202020ull;
    }
    // The keyword's first letter tells which set alone can match; each set's
    // words are tried in the pattern's order.
    P kind;
    size_t end = 0;
    const char first = static_cast<char>(p[k] | 0x20);
    if (first == 'p') {
      kind = P::PASS_COUNT;
      end = QM_KEYWORD_AT("passed") ? k + 6 : QM_KEYWORD_AT("pass") ? k + 4 : 0;
    } else if (first == 'f') {
      kind = P::FAIL_COUNT;
      end = QM_KEYWORD_AT("failed")     ? k + 6
            : QM_KEYWORD_AT("failure")  ? k + 7
            : QM_KEYWORD_AT("failures") ? k + 8
            : QM_KEYWORD_AT("fail")     ? k + 4
                                        : 0;
    } else if (first == 's' || first == 't' || first == 'i' || first == 'd') {
      kind = P::SKIP_COUNT;
      if (first == 's') end = QM_KEYWORD_AT("skipped") ? k + 7 : QM_KEYWORD_AT("skip") ? k + 4 : 0;
      else if (first == 't') end = QM_KEYWORD_AT("todo") ? k + 4 : 0;
      else if (first == 'i') end = QM_KEYWORD_AT("ignored") ? k + 7 : 0;
      else end = caseless_at(s, k, "deselected") && word_ends(s, k + 10) ? k + 10 : 0;
    } else {
      continue;
    }
    if (end == 0) continue;
    // Nineteen digits always fit in 64 bits; a longer run is read again with care.
    bool overflow = false;
    if (r - begin > 19) {
      auto checked = long_run_value(s.substr(begin, r - begin));
      overflow = !checked;
      value = checked.value_or(0);
    }
    return AsciiCountHit{kind, begin, r, end, value, overflow};
  }
  return std::nullopt;
}
#undef QM_KEYWORD_AT

// (?i)(\d+)\s+KEYWORD\b from `start` for one of the count patterns, with the
// digits as group 1: another pattern's match holds no digit after its run.
RegexMatch ascii_count(std::string_view s, size_t start, P pattern) {
  for (size_t at = start; at < s.size();) {
    const auto hit = next_ascii_count(s, at);
    if (!hit) break;
    if (hit->pattern == pattern) return matched({Span{hit->begin, hit->end}, Span{hit->begin, hit->digits_end}});
    at = hit->end;
  }
  return {};
}

// ^PREFIX\s: the literal and one blank.
RegexMatch ascii_prefix_blank(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix) || !ascii_space_at(s, prefix.size())) return {};
  return matched({Span{0, prefix.size() + 1}});
}

// The length of the cargo outcome at o, or 0; the outcomes begin with
// different letters, so at most one can be there. Asked at every " ... ".
[[gnu::always_inline]] inline size_t cargo_outcome_at(std::string_view s, size_t o) {
  std::string_view outcome;
  switch (o < s.size() ? s[o] : '\0') {
    case 'o': outcome = "ok"; break;
    case 'F': outcome = "FAILED"; break;
    case 'i': outcome = "ignored"; break;
    default: return 0;
  }
  if (s.size() - o < outcome.size() || std::memcmp(s.data() + o, outcome.data(), outcome.size()) != 0) return 0;
  return outcome.size();
}

// ^test (.+) \.{3} (ok|FAILED|ignored) on an ASCII line: the greedy name ends
// at the last " ... " that an outcome follows. The place of that " ... " and
// the outcome's length, or none.
[[gnu::always_inline]] inline std::optional<std::pair<size_t, size_t>> cargo_test_place(std::string_view s) {
  const size_t n = s.size();
  if (!starts_with_literal(s, "test ") || n < 11) return std::nullopt;
  const auto dots_at = [&](size_t p) __attribute__((always_inline)) {
    return s[p] == ' ' && s[p + 1] == '.' && s[p + 2] == '.' && s[p + 3] == '.' && s[p + 4] == ' ';
  };
  // Places from the right; the last ones, whose 32-byte window would pass the end, one by one.
  size_t p = n - 5;
  for (; p > 5 && p + 17 > n; --p)
    if (dots_at(p))
      if (const size_t length = cargo_outcome_at(s, p + 5)) return std::pair{p, length};
  // Then sixteen places a step, blanks and dots compared over 32 bytes.
  for (; p >= 21; p -= 16) {
    const size_t b = p - 15;
    const ByteBlock low(s.data() + b), high(s.data() + b + ByteBlock::kSize);
    const uint32_t blank = low.equal(' ') | high.equal(' ') << 16;
    const uint32_t dot = low.equal('.') | high.equal('.') << 16;
    for (uint32_t at = blank & dot >> 1 & dot >> 2 & dot >> 3 & blank >> 4 & 0xFFFF; at != 0;) {
      const unsigned bit = 31 - static_cast<unsigned>(std::countl_zero(at));
      if (const size_t length = cargo_outcome_at(s, b + bit + 5)) return std::pair{b + bit, length};
      at &= ~(uint32_t{1} << bit);
    }
  }
  for (; p > 5; --p)
    if (dots_at(p))
      if (const size_t length = cargo_outcome_at(s, p + 5)) return std::pair{p, length};
  return std::nullopt;
}

[[gnu::always_inline]] inline RegexMatch ascii_anchored(P p, std::string_view s) {
  switch (p) {
    case P::GO_RUN: {  // ^=== RUN\s+
      if (!starts_with_literal(s, "=== RUN") || !ascii_space_at(s, 7)) return {};
      return matched({Span{0, ascii_spaces_end(s, 7)}});
    }
    case P::JEST_RUNS: {  // ^RUNS\s+\S
      if (!starts_with_literal(s, "RUNS") || !ascii_space_at(s, 4)) return {};
      const size_t e = ascii_spaces_end(s, 4);
      if (e == s.size()) return {};
      return matched({Span{0, e + 1}});
    }
    case P::VITEST_FILES: return ascii_prefix_blank(s, "Test Files");
    case P::VITEST_TESTS: return ascii_prefix_blank(s, "Tests");
    case P::JEST_TESTS: return ascii_prefix_blank(s, "Tests:");
    case P::JEST_SUITES: {  // ^Test Suites:?\s
      if (auto m = ascii_prefix_blank(s, "Test Suites:")) return m;
      return ascii_prefix_blank(s, "Test Suites");
    }
    case P::CARGO_RESULT: {  // ^test result: (?:ok|FAILED)\.
      for (std::string_view whole : {"test result: ok.", "test result: FAILED."})
        if (s.starts_with(whole)) return matched({Span{0, whole.size()}});
      return {};
    }
    case P::TAP_HEADER: {  // ^TAP version \d+
      if (!starts_with_literal(s, "TAP version ")) return {};
      const size_t e = ascii_digits_end(s, 12);
      if (e == 12) return {};
      return matched({Span{0, e}});
    }
    case P::BUN_HEADER: {  // ^bun test v\d
      if (!starts_with_literal(s, "bun test v") || s.size() <= 10 || !a_digit(s[10])) return {};
      return matched({Span{0, 11}});
    }
    case P::CARGO_RUNNING: {  // ^running (\d+) tests?$
      if (!starts_with_literal(s, "running ")) return {};
      const size_t e = ascii_digits_end(s, 8);
      if (e == 8) return {};
      const std::string_view rest = s.substr(e);
      if (rest != " test" && rest != " tests") return {};
      return matched({Span{0, s.size()}, Span{8, e}});
    }
    case P::PLAYWRIGHT_HEADER: {  // ^Running (\d+) tests? using \d+ workers?
      if (!starts_with_literal(s, "Running ")) return {};
      const size_t e = ascii_digits_end(s, 8);
      if (e == 8) return {};
      size_t q;
      if (starts_with_literal(s.substr(e), " tests using ")) q = e + 13;
      else if (starts_with_literal(s.substr(e), " test using ")) q = e + 12;
      else return {};
      const size_t d = ascii_digits_end(s, q);
      if (d == q || !starts_with_literal(s.substr(d), " worker")) return {};
      const size_t end = starts_with_literal(s.substr(d), " workers") ? d + 8 : d + 7;
      return matched({Span{0, end}, Span{8, e}});
    }
    case P::CARGO_TEST: {  // ^test (.+) \.{3} (ok|FAILED|ignored)
      const auto place = cargo_test_place(s);
      if (!place) return {};
      const auto [p, length] = *place;
      return matched({Span{0, p + 5 + length}, Span{5, p}, Span{p + 5, p + 5 + length}});
    }
    default: return {};
  }
}


bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (s.starts_with(prefix)) return true;
  return false;
}

// The end of the run of non-blanks that starts at i.
size_t ascii_visible_end(std::string_view s, size_t i) {
  while (i < s.size() && !a_space(s[i])) ++i;
  return i;
}

// Where an extension [cm]?[jt]sx? (or py, when allowed) that starts at i ends, if one does.
[[gnu::always_inline]] inline std::optional<size_t> script_extension_end(std::string_view s, size_t i, bool python) {
  const size_t n = s.size();
  size_t k = i;
  if (k < n && (s[k] == 'c' || s[k] == 'm')) ++k;
  if (k + 1 < n && (s[k] == 'j' || s[k] == 't') && s[k + 1] == 's') {
    k += 2;
    if (k < n && s[k] == 'x') ++k;
    return k;
  }
  if (python && starts_with_literal(s.substr(i), "py")) return i + 2;
  return std::nullopt;
}

// A blank run that must be followed by the rest of a line (.+): the rest
// starts after the run, or, when the run ends the line, is its last blank.
std::optional<size_t> rest_after_blanks(std::string_view s, size_t from) {
  const size_t p = ascii_spaces_end(s, from);
  if (p == from) return std::nullopt;
  if (p < s.size()) return p;
  if (p - from >= 2) return p - 1;
  return std::nullopt;
}

// Where GO_TEST's name ends in an ASCII line, or 0 when it does not match.
[[gnu::always_inline]] inline size_t go_test_name_end(std::string_view s) {
  const size_t n = s.size();
  if (n <= 10 || !starts_with_literal(s, "--- ") || s[8] != ':' || s[9] != ' ') return 0;
  const std::string_view word = s.substr(4, 4);
  if (word != "PASS" && word != "FAIL" && word != "SKIP") return 0;
  // The lazy name stops before a duration that ends the line, if it leaves a character.
  size_t name_end = n;
  if (s.ends_with("s)")) {
    size_t j = n - 2;
    while (j > 0 && (a_digit(s[j - 1]) || s[j - 1] == '.')) --j;
    if (j < n - 2 && j >= 2 && s[j - 1] == '(' && s[j - 2] == ' ' && j - 2 >= 11) name_end = j - 2;
  }
  return name_end;
}

// Anchored patterns that take the rest of the line (. and $): these hand
// matchers take a line without a line feed (decoded lines never hold one).
[[gnu::always_inline]] inline std::optional<RegexMatch> ascii_rest_of_line(P p, std::string_view s) {
  const size_t n = s.size();
  switch (p) {
    case P::GO_TEST: {  // ^--- (PASS|FAIL|SKIP): (.+?)(?: \([\d.]+s\))?$
      const size_t name_end = go_test_name_end(s);
      if (name_end == 0) return RegexMatch{};
      return matched({Span{0, n}, Span{4, 8}, Span{10, name_end}});
    }
    case P::TAP_TEST: {  // ^(ok|not ok)\s+\d+\s+(?:- )?(.+)
      size_t word;
      if (starts_with_literal(s, "ok")) word = 2;
      else if (starts_with_literal(s, "not ok")) word = 6;
      else return RegexMatch{};
      const size_t d = ascii_spaces_end(s, word);
      if (d == word) return RegexMatch{};
      const size_t e = ascii_digits_end(s, d);
      if (e == d) return RegexMatch{};
      auto rest = rest_after_blanks(s, e);
      if (!rest) return RegexMatch{};
      size_t name = *rest;
      if (name == ascii_spaces_end(s, e) && starts_with_literal(s.substr(name), "- ") && name + 2 < n) name += 2;
      return matched({Span{0, n}, Span{0, word}, Span{name, n}});
    }
    case P::BUN_TEST: {  // ^\((pass|fail|skip)\)\s+(.+)
      if (!starts_with_any(s, {"(pass)", "(fail)", "(skip)"})) return RegexMatch{};
      auto rest = rest_after_blanks(s, 6);
      if (!rest) return RegexMatch{};
      return matched({Span{0, n}, Span{1, 5}, Span{*rest, n}});
    }
    case P::BUN_COUNT: {  // ^\d+ (pass|fail|skip)$
      const size_t d = ascii_digits_end(s, 0);
      if (d == 0 || n != d + 5 || s[d] != ' ') return RegexMatch{};
      const std::string_view word = s.substr(d + 1);
      if (word != "pass" && word != "fail" && word != "skip") return RegexMatch{};
      return matched({Span{0, n}, Span{d + 1, n}});
    }
    case P::PLAYWRIGHT_COUNT: {  // ^\d+ (?:passed|failed|skipped)(?:\s|\(|$)
      const size_t d = ascii_digits_end(s, 0);
      if (d == 0) return RegexMatch{};
      for (std::string_view word : {" passed", " failed", " skipped"}) {
        if (!s.substr(d).starts_with(word)) continue;
        const size_t e = d + word.size();
        if (e == n) return matched({Span{0, n}});
        if (a_space(s[e]) || s[e] == '(') return matched({Span{0, e + 1}});
        return RegexMatch{};
      }
      return RegexMatch{};
    }
    case P::PYTEST_NO_TESTS: {  // ^=++\s*+(?:no tests ran|\d++ errors?) .*=$
      size_t i = 0;
      while (i < n && s[i] == '=') ++i;
      if (i == 0) return RegexMatch{};
      i = ascii_spaces_end(s, i);
      size_t q;
      if (starts_with_literal(s.substr(i), "no tests ran ")) {
        q = i + 13;
      } else {
        const size_t d = ascii_digits_end(s, i);
        if (d == i || !starts_with_literal(s.substr(d), " error")) return RegexMatch{};
        q = d + 6;
        if (q < n && s[q] == 's' && q + 1 < n && s[q + 1] == ' ') q += 2;
        else if (q < n && s[q] == ' ') q += 1;
        else return RegexMatch{};
      }
      if (q > n - 1 || s[n - 1] != '=') return RegexMatch{};
      return matched({Span{0, n}});
    }
    case P::JEST_FILE: {  // ^(PASS|FAIL)\s+(.+\.(?:[cm]?[jt]sx?|py))(?:\s|$)
      if (!starts_with_literal(s, "PASS") && !starts_with_literal(s, "FAIL")) return RegexMatch{};
      const size_t b = ascii_spaces_end(s, 4);
      if (b == 4) return RegexMatch{};
      // The greedy file name ends at the last extension that a blank or the end follows.
      // Where the extension of the dot at t ends when a blank or the end
      // follows it, else 0 (no end is 0). Asked at every dot of the line.
      const auto extension_at = [&](size_t t) __attribute__((always_inline)) -> size_t {
        auto e = script_extension_end(s, t + 1, true);
        if (!e || (*e < n && !a_space(s[*e]))) return 0;
        return *e;
      };
      auto whole = [&](size_t from, size_t e) {
        return matched({Span{0, e < n ? e + 1 : n}, Span{0, 4}, Span{from, e}});
      };
      // The dots after the blanks, from the right, a block at a time: a line of
      // many names may hold thousands.
      for (size_t hi = n; hi > b + 1;) {
        const size_t base = hi - (b + 1) >= ByteBlock::kSize ? hi - ByteBlock::kSize : b + 1;
        uint32_t dots = 0;
        if (hi - base == ByteBlock::kSize && base + ByteBlock::kSize + 3 <= n) {
          // Only a dot that "js", "ts", "?js", "?ts" or "py" follows can start an extension.
          const char* at = s.data() + base;
          const ByteBlock b0(at), b1(at + 1), b2(at + 2), b3(at + 3);
          const uint32_t jt1 = b1.equal('j') | b1.equal('t'), jt2 = b2.equal('j') | b2.equal('t');
          dots = b0.equal('.') & ((jt1 & b2.equal('s')) | ((b1.equal('c') | b1.equal('m')) & jt2 & b3.equal('s')) |
                                  (b1.equal('p') & b2.equal('y')));
        } else if (hi - base == ByteBlock::kSize) {
          dots = ByteBlock(s.data() + base).equal('.');
        } else {
          for (size_t t = base; t < hi; ++t) dots |= uint32_t{s[t] == '.'} << (t - base);
        }
        for (; dots != 0; dots &= ~(uint32_t{1} << (31 - std::countl_zero(dots))))
          if (const size_t e = extension_at(base + 31 - static_cast<size_t>(std::countl_zero(dots)))) return whole(b, e);
        hi = base;
      }
      // Only a dot right after the blanks: the name begins with the last blank.
      if (b < n && s[b] == '.' && b - 4 >= 2)
        if (const size_t e = extension_at(b)) return whole(b - 1, e);
      return RegexMatch{};
    }
    case P::SCRIPT_FILE: {  // ^\S+\.(?:[cm]?[jt]sx?)(?:\s|$)
      const size_t r = ascii_visible_end(s, 0);
      // The extension ends the first run of non-blanks; the greedy run puts the dot as far right as it can.
      for (size_t len = 2; len <= 4; ++len) {
        if (r < len + 2) break;
        const size_t t = r - len - 1;
        if (s[t] != '.') continue;
        auto e = script_extension_end(s, t + 1, false);
        if (e && *e == r) return matched({Span{0, r < n ? r + 1 : n}});
      }
      return RegexMatch{};
    }
    default: return std::nullopt;
  }
}

[[gnu::always_inline]] inline RegexMatch ascii_more_anchored(P p, std::string_view s) {
  const size_t n = s.size();
  switch (p) {
    case P::GO_PACKAGE: {  // ^(ok|FAIL|\?)\s+(\S+)\s+(?:[\d.]+s|\(cached\)|\[no test files\]|\[build failed\])
      size_t word;
      if (starts_with_literal(s, "ok")) word = 2;
      else if (starts_with_literal(s, "FAIL")) word = 4;
      else if (starts_with_literal(s, "?")) word = 1;
      else return {};
      const size_t b = ascii_spaces_end(s, word);
      if (b == word) return {};
      const size_t c = ascii_visible_end(s, b);
      if (c == b) return {};
      const size_t d = ascii_spaces_end(s, c);
      if (d == c || d == n) return {};
      size_t end = d;
      while (end < n && (a_digit(s[end]) || s[end] == '.')) ++end;
      if (end > d && end < n && s[end] == 's') {
        ++end;
      } else {
        end = 0;
        for (std::string_view tail : {"(cached)", "[no test files]", "[build failed]"})
          if (s.substr(d).starts_with(tail)) end = d + tail.size();
        if (end == 0) return {};
      }
      return matched({Span{0, end}, Span{0, word}, Span{b, c}});
    }
    case P::TAP_COUNT: {  // ^# (tests|pass|fail|skipped) (\d+)
      for (std::string_view word : {"tests", "pass", "fail", "skipped"}) {
        if (!s.substr(2).starts_with(word) || !starts_with_literal(s, "# ")) continue;
        const size_t sp = 2 + word.size();
        if (sp >= n || s[sp] != ' ') return {};
        const size_t e = ascii_digits_end(s, sp + 1);
        if (e == sp + 1) return {};
        return matched({Span{0, e}, Span{2, sp}, Span{sp + 1, e}});
      }
      return {};
    }
    case P::VITEST_HEADER: {  // ^(?:RUN|DEV)\s+v?\d[\w.-]*\s+\S
      if (!starts_with_literal(s, "RUN") && !starts_with_literal(s, "DEV")) return {};
      size_t i = ascii_spaces_end(s, 3);
      if (i == 3) return {};
      if (i < n && s[i] == 'v') ++i;
      if (i >= n || !a_digit(s[i])) return {};
      ++i;
      while (i < n && (a_word(s[i]) || s[i] == '.' || s[i] == '-')) ++i;
      const size_t r = ascii_spaces_end(s, i);
      if (r == i || r == n) return {};
      return matched({Span{0, r + 1}});
    }
    case P::PYTEST_HEADER: {  // ^=+\s*test session starts\s*=+
      size_t i = 0;
      while (i < n && s[i] == '=') ++i;
      if (i == 0) return {};
      i = ascii_spaces_end(s, i);
      if (!starts_with_literal(s.substr(i), "test session starts")) return {};
      const size_t c = ascii_spaces_end(s, i + 19);
      size_t d = c;
      while (d < n && s[d] == '=') ++d;
      if (d == c) return {};
      return matched({Span{0, d}});
    }
    case P::NO_TESTS: {  // ^(?:No (?:test files|tests) found|Error: No tests found)
      for (std::string_view whole : {"No test files found", "No tests found", "Error: No tests found"})
        if (s.starts_with(whole)) return matched({Span{0, whole.size()}});
      return {};
    }
    case P::BUN_RAN: {  // ^Ran (\d+) tests? across 
      if (!starts_with_literal(s, "Ran ")) return {};
      const size_t d = ascii_digits_end(s, 4);
      if (d == 4) return {};
      for (std::string_view tail : {" tests across ", " test across "})
        if (s.substr(d).starts_with(tail)) return matched({Span{0, d + tail.size()}, Span{4, d}});
      return {};
    }
    default: return {};
  }
}

// # (?:SKIP|TODO) from `start`.
RegexMatch ascii_tap_directive(std::string_view s, size_t start) {
  for (size_t p = s.find("# ", start); p != std::string_view::npos; p = s.find("# ", p + 1)) {
    const std::string_view word = s.substr(p + 2, 4);
    if (word == "SKIP" || word == "TODO") return matched({Span{p, p + 6}});
  }
  return {};
}

[[gnu::always_inline]] inline bool has_ascii_matcher(P p) {
  switch (p) {
    case P::PASS_COUNT: case P::FAIL_COUNT: case P::SKIP_COUNT: case P::FAILED_COUNT: case P::PYTEST_FAILURES:
    case P::TOTAL_COUNT: case P::GO_TEST_COMMAND: case P::GO_RUN: case P::JEST_RUNS: case P::VITEST_FILES:
    case P::VITEST_TESTS: case P::JEST_TESTS: case P::JEST_SUITES: case P::CARGO_RESULT: case P::TAP_HEADER:
    case P::BUN_HEADER: case P::CARGO_RUNNING: case P::PLAYWRIGHT_HEADER: case P::CARGO_TEST: case P::GO_TEST:
    case P::TAP_TEST: case P::BUN_TEST: case P::BUN_COUNT: case P::PLAYWRIGHT_COUNT: case P::PYTEST_NO_TESTS:
    case P::JEST_FILE: case P::SCRIPT_FILE: case P::GO_PACKAGE: case P::TAP_COUNT: case P::VITEST_HEADER:
    case P::PYTEST_HEADER: case P::NO_TESTS: case P::BUN_RAN: case P::TAP_DIRECTIVE:
      return true;
    default:
      return false;
  }
}

// The hand matcher for an ASCII line, where there is one.
[[gnu::always_inline]] inline std::optional<RegexMatch> match_ascii(P p, std::string_view s, size_t start) {
  switch (p) {
    case P::PASS_COUNT: return ascii_count(s, start, P::PASS_COUNT);
    case P::FAIL_COUNT: return ascii_count(s, start, P::FAIL_COUNT);
    case P::SKIP_COUNT: return ascii_count(s, start, P::SKIP_COUNT);
    case P::FAILED_COUNT: return ascii_count_tail(s, start, {" failed"});
    case P::PYTEST_FAILURES: return ascii_count_tail(s, start, {" failed", " errors", " error"});
    case P::TOTAL_COUNT: return ascii_total(s, start);
    case P::GO_TEST_COMMAND:
      if (start > 0) return RegexMatch{};
      return ascii_go_test_command(s);
    case P::TAP_DIRECTIVE: return ascii_tap_directive(s, start);
    case P::GO_TEST: case P::TAP_TEST: case P::BUN_TEST: case P::BUN_COUNT: case P::PLAYWRIGHT_COUNT:
    case P::PYTEST_NO_TESTS: case P::JEST_FILE: case P::SCRIPT_FILE:
      // A line with a line feed (. and $ treat it apart) is not taken as
      // ASCII, so it is left to PCRE2.
      if (start > 0) return RegexMatch{};
      return ascii_rest_of_line(p, s);
    case P::GO_PACKAGE: case P::TAP_COUNT: case P::VITEST_HEADER: case P::PYTEST_HEADER: case P::NO_TESTS:
    case P::BUN_RAN:
      if (start > 0) return RegexMatch{};
      return ascii_more_anchored(p, s);
    default:
      // The anchored ones match only from the line's start.
      if (start > 0) return RegexMatch{};
      return ascii_anchored(p, s);
  }
}

bool first_is_digit_or_wide(std::string_view line) {
  if (line.empty()) return false;
  auto b = static_cast<unsigned char>(line[0]);
  return (b >= '0' && b <= '9') || b >= 0x80;
}

// Whether "PASSED", "FAILED" or "SKIPPED" is in the line: one search for
// their common end.
bool has_outcome_word(std::string_view line) {
  for (size_t p = line.find("ED", 4); p != std::string_view::npos; p = line.find("ED", p + 1)) {
    const std::string_view before = line.substr(0, p);
    if (before.ends_with("PASS") || before.ends_with("FAIL") || before.ends_with("SKIPP")) return true;
  }
  return false;
}

// A literal prefix, compared without measuring the literal at run time: this
// runs for most lines, many times.
template <size_t N>
bool starts(std::string_view s, const char (&literal)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// Cheap conditions every match needs; false turns the line away before any pattern runs.
[[gnu::always_inline]] inline bool may_match(P p, std::string_view line) {
  switch (p) {
    case P::GO_TEST_COMMAND: return line.find("test") != std::string_view::npos;
    case P::VITEST_HEADER: return starts(line, "RUN") || starts(line, "DEV");
    case P::PLAYWRIGHT_HEADER: return starts(line, "Running ");
    case P::PYTEST_HEADER: {
      if (!starts(line, "=")) return false;
      // After a short rule and ASCII blanks the words come, unless a wide
      // blank may; a long rule is searched past.
      size_t i = 0;
      while (i < line.size() && i < 8 && line[i] == '=') ++i;
      while (i < line.size() && i < 8 && a_space(line[i])) ++i;
      if (i == 8 || (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x80))
        return line.find("test session starts") != std::string_view::npos;
      return starts(line.substr(i), "test session starts");
    }
    case P::PYTEST_NO_TESTS: return starts(line, "=");
    case P::CARGO_RUNNING: return starts(line, "running ");
    case P::BUN_HEADER: return starts(line, "bun test v");
    case P::TAP_HEADER: return starts(line, "TAP version ");
    case P::GO_RUN: return starts(line, "=== RUN");
    case P::JEST_RUNS: return starts(line, "RUNS");
    case P::VITEST_FILES: return starts(line, "Test Files");
    case P::JEST_SUITES: return starts(line, "Test Suites");
    case P::FAILED_COUNT: return line.find(" failed") != std::string_view::npos;
    case P::VITEST_TESTS: return starts(line, "Tests");
    case P::JEST_TESTS: return starts(line, "Tests:");
    case P::CARGO_RESULT: return starts(line, "test result: ");
    case P::PYTEST_FAILURES:
      return line.find(" failed") != std::string_view::npos || line.find(" error") != std::string_view::npos;
    case P::NO_TESTS: return starts(line, "No test") || starts(line, "Error: No tests");
    case P::PLAYWRIGHT_COUNT: {
      if (!first_is_digit_or_wide(line)) return false;
      const size_t d = skip_digits(line, 0);
      return d > 0 && starts_with_any(line.substr(d), {" passed", " failed", " skipped"});
    }
    case P::BUN_COUNT: {
      if (!first_is_digit_or_wide(line)) return false;
      const size_t d = skip_digits(line, 0);
      if (d == 0) return false;
      // "$" also matches before a final line feed.
      std::string_view rest = line.substr(d);
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      return rest == " pass" || rest == " fail" || rest == " skip";
    }
    case P::PYTEST_TEST: return has_outcome_word(line);
    case P::BUN_RAN: return starts(line, "Ran ");
    case P::TAP_COUNT:
      return starts(line, "# tests ") || starts(line, "# pass ") || starts(line, "# fail ") ||
             starts(line, "# skipped ");
    case P::GO_PACKAGE: return starts(line, "ok") || starts(line, "FAIL") || starts(line, "?");
    case P::JEST_FILE: return starts(line, "PASS") || starts(line, "FAIL");
    case P::CARGO_TEST: return starts(line, "test ");
    case P::GO_TEST:
      return starts(line, "--- PASS: ") || starts(line, "--- FAIL: ") || starts(line, "--- SKIP: ");
    case P::BUN_TEST: return starts(line, "(");
    case P::TAP_TEST: return starts(line, "ok") || starts(line, "not ok");
    case P::TAP_DIRECTIVE: return line.find("# ") != std::string_view::npos;
    case P::SCRIPT_FILE: return line.find('.') != std::string_view::npos;
    case P::CARGO_FINISHED: return starts(line, "Finished");
    case P::CARGO_TARGET: return starts(line, "Running") || starts(line, "Doc-tests");
    case P::PYTEST_SUMMARY: return starts(line, "=");
    case P::MARK_TEST: {
      // A mark, then a blank.
      const size_t mark = mark_length(line);
      return mark != 0 && mark < line.size() && space_at(line, mark);
    }
    default: return true;
  }
}

}  // namespace

std::string_view test_pattern_name(TestPattern pattern) { return row(pattern).name; }
std::string_view test_pattern_text(TestPattern pattern) { return row(pattern).written; }

namespace {

// `known_ascii`: whether the line is all ASCII, when the caller has looked.
[[gnu::always_inline]] inline RegexMatch match_pattern(P pattern, std::string_view line, size_t start,
                                                      std::optional<bool> known_ascii) {
  if (start > line.size() || !may_match(pattern, line)) return {};
  const bool hand = has_ascii_matcher(pattern) || pattern == P::PYTEST_SUMMARY || pattern == P::PYTEST_TEST;
  const bool ascii = hand && (known_ascii ? *known_ascii : all_ascii(line));
  if (ascii && has_ascii_matcher(pattern)) {
    if (auto m = match_ascii(pattern, line, start)) return std::move(*m);
  }
  if (const auto& re = production()[static_cast<size_t>(pattern)]) return re->match(line, start);
  // The hand-matched patterns are all anchored at the line's start.
  if (start > 0) return {};
  switch (pattern) {
    case P::CARGO_FINISHED: return match_cargo_finished(line);
    case P::CARGO_TARGET: return match_cargo_target(line);
    case P::PYTEST_SUMMARY: return match_pytest_summary(line, ascii);
    case P::PYTEST_TEST: return ascii ? ascii_pytest_test(line) : match_pytest_test(line);
    case P::MARK_TEST: return match_mark_test(line);
    default: return {};
  }
}

}  // namespace

bool ascii_line(std::string_view line) { return all_ascii(line); }

std::optional<GoTestParts> ascii_go_test_parts(std::string_view line) {
  const size_t name_end = go_test_name_end(line);
  if (name_end == 0) return std::nullopt;
  return GoTestParts{line.substr(4, 4), line.substr(10, name_end - 10)};
}

std::optional<CargoTestParts> ascii_cargo_test_parts(std::string_view line) {
  const auto place = cargo_test_place(line);
  if (!place) return std::nullopt;
  const auto [p, length] = *place;
  return CargoTestParts{line.substr(5, p - 5), line.substr(p + 5, length)};
}

bool ascii_go_run(std::string_view line) { return starts_with_literal(line, "=== RUN") && ascii_space_at(line, 7); }

namespace {

// Prompt signs are looked for only when asked: lines of other runners than Go
// need no such look, and it costs a share of every line's.
template <bool kSigns>
LineBytes look_at(std::string_view line) {
  const size_t n = line.size();
  const char* p = line.data();
  if (n < ByteBlock::kSize) {
    // Byte by byte: a short copy into a block would wait on its stores.
    LineBytes out;
    if constexpr (kSigns) out.prompt_sign = false;
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(p[i]) >= 0x80 || p[i] == '\n') out.ascii = false;
      if (p[i] == ':' && i > 0 && p[i - 1] == ':') out.double_colon = true;
      if constexpr (kSigns)
        if (p[i] == '$' || p[i] == '>' || p[i] == '#') out.prompt_sign = true;
    }
    return out;
  }
  uint32_t wide = 0, pairs = 0, carried = 0, signs = 0;
  const auto take = [&](const ByteBlock& b) {
    wide |= b.high() | b.equal('\n');
    if constexpr (kSigns) signs |= b.equal('$') | b.equal('>') | b.equal('#');
    const uint32_t colons = b.equal(':');
    // A colon pair inside the block, or one across the edge from the block before.
    pairs |= (colons & (colons >> 1)) | (colons & carried);
    carried = colons >> (ByteBlock::kSize - 1);
  };
  size_t i = 0;
  for (; i + ByteBlock::kSize <= n; i += ByteBlock::kSize) take(ByteBlock(p + i));
  // The last block overlaps the one before it, so it also sees the pair across their edge.
  if (i < n) {
    carried = 0;
    take(ByteBlock(p + n - ByteBlock::kSize));
  }
  return LineBytes{wide == 0, pairs != 0, !kSigns || signs != 0};
}

}  // namespace

LineBytes look_at_line(std::string_view line, bool prompt_signs) {
  return prompt_signs ? look_at<true>(line) : look_at<false>(line);
}

RegexMatch match_test_pattern(TestPattern pattern, std::string_view line, size_t start) {
  return match_pattern(pattern, line, start, std::nullopt);
}

RegexMatch match_test_pattern_from_start(TestPattern pattern, std::string_view line, bool ascii) {
  return match_pattern(pattern, line, 0, ascii);
}

template <TestPattern pattern>
RegexMatch match_test_pattern_from_start(std::string_view line, bool ascii) {
  return match_pattern(pattern, line, 0, ascii);
}

#define QM_FROM_START(name) \
  template RegexMatch match_test_pattern_from_start<TestPattern::name>(std::string_view, bool);
QM_FROM_START(PASS_COUNT) QM_FROM_START(FAIL_COUNT) QM_FROM_START(SKIP_COUNT) QM_FROM_START(GO_TEST_COMMAND)
QM_FROM_START(VITEST_HEADER) QM_FROM_START(PLAYWRIGHT_HEADER) QM_FROM_START(PYTEST_HEADER) QM_FROM_START(CARGO_RUNNING)
QM_FROM_START(BUN_HEADER) QM_FROM_START(TAP_HEADER) QM_FROM_START(GO_RUN) QM_FROM_START(JEST_RUNS)
QM_FROM_START(CARGO_FINISHED) QM_FROM_START(CARGO_TARGET) QM_FROM_START(VITEST_FILES) QM_FROM_START(JEST_SUITES)
QM_FROM_START(FAILED_COUNT) QM_FROM_START(VITEST_TESTS) QM_FROM_START(JEST_TESTS) QM_FROM_START(TOTAL_COUNT)
QM_FROM_START(CARGO_RESULT) QM_FROM_START(PYTEST_SUMMARY) QM_FROM_START(PYTEST_FAILURES) QM_FROM_START(NO_TESTS)
QM_FROM_START(PYTEST_NO_TESTS) QM_FROM_START(PLAYWRIGHT_COUNT) QM_FROM_START(BUN_RAN) QM_FROM_START(BUN_COUNT)
QM_FROM_START(TAP_COUNT) QM_FROM_START(GO_PACKAGE) QM_FROM_START(JEST_FILE) QM_FROM_START(CARGO_TEST)
QM_FROM_START(GO_TEST) QM_FROM_START(PYTEST_TEST) QM_FROM_START(BUN_TEST) QM_FROM_START(TAP_TEST)
QM_FROM_START(TAP_DIRECTIVE) QM_FROM_START(MARK_TEST) QM_FROM_START(SCRIPT_FILE)
#undef QM_FROM_START

static_assert(kTestPatternCount == 39, "every pattern has its matcher above");

void for_each_count(std::string_view line, const std::function<void(TestPattern, std::string_view)>& each) {
  for_each_count(line, all_ascii(line), each);
}

void for_each_count(std::string_view line, bool ascii,
                    const std::function<void(TestPattern, std::string_view)>& each) {
  if (ascii) {
    // The three keyword sets begin with different letters, so a run of digits
    // counts for one pattern at most; a match ends where no digit follows.
    for (size_t at = 0; at < line.size();) {
      auto hit = next_ascii_count(line, at);
      if (!hit) break;
      each(hit->pattern, line.substr(hit->begin, hit->digits_end - hit->begin));
      at = hit->end;
    }
    return;
  }
  for (P pattern : {P::PASS_COUNT, P::FAIL_COUNT, P::SKIP_COUNT}) {
    for (size_t at = 0;;) {
      auto m = match_test_pattern(pattern, line, at);
      if (!m) break;
      each(pattern, m.group(line, 1));
      at = m.groups[0]->second > at ? m.groups[0]->second : at + 1;
    }
  }
}

CountTotals ascii_count_totals(std::string_view line) {
  CountTotals out;
  for (size_t at = 0; at < line.size();) {
    auto hit = next_ascii_count(line, at);
    if (!hit) break;
    const size_t k = static_cast<size_t>(hit->pattern);
    out.seen[k] = true;
    // A count too large to hold counts 0; the totals stop at the largest value.
    if (!hit->overflow && __builtin_add_overflow(out.value[k], hit->value, &out.value[k]))
      out.value[k] = UINT64_MAX;
    at = hit->end;
  }
  return out;
}

bool may_match_test_pattern(TestPattern pattern, std::string_view line) { return may_match(pattern, line); }

RegexMatch match_written_test_pattern(TestPattern pattern, std::string_view line, size_t start) {
  static const Regexes written = compile_all(true);
  return written[static_cast<size_t>(pattern)]->match(line, start);
}

}  // namespace qm::testing
