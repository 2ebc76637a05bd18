/*
 * Wraps PCRE2: a pattern is compiled once into a block that copies of a Regex share, and each
 * match runs it against a subject with the limits stored beside it. The compiled block is not
 * changed after compiling; what a match writes goes to per-thread or per-call match data, which is
 * why threads can share a pattern. Two hand-written character tests at the end answer for digits
 * and spaces without running a pattern.
 */
#include "core/regex.h"

#include <algorithm>
#include <iterator>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace qm {

// Owns the PCRE2 objects of one pattern and frees them with the last Regex that shares them.
// Either pointer may be null, as when the match context could not be made.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t match_options = 0;
  ~Compiled() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

// An index past the end and a group that took no part both give an empty view, just like a group
// that matched empty text; look at groups[index] to tell them apart. The subject must be the one
// that was matched.
std::string_view RegexMatch::group(std::string_view subject, size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

namespace {
constexpr size_t kLargeJitStack = 1u << 20;

// PCRE2 calls this when a match starts, so the stack belongs to the matching thread, whichever
// thread compiled the pattern. It starts at 32 KiB, may grow to 1 MiB and is freed when the thread
// ends. On null PCRE2 falls back to its own default stack.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Stack {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kLargeJitStack, nullptr);
    ~Stack() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Stack s;
  return s.stack;
}

// Match data with room for the whole-match span alone, which is what find reports.
struct OnePair {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~OnePair() {
    if (data) pcre2_match_data_free(data);
  }
};
}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  auto r = compile_detailed(pattern, options);
  if (!r) return fail(r.error().message + " at offset " + std::to_string(r.error().offset));
  return std::move(*r);
}

std::expected<Regex, RegexCompileError> Regex::compile_detailed(std::string_view pattern,
                                                                const RegexOptions& options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.maybe_invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;

  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (!cctx) return std::unexpected(RegexCompileError{"out of memory compiling a regular expression"});
  if (options.newline_anycrlf) pcre2_set_newline(cctx, PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, cctx);
  // The compile context matters only during pcre2_compile, so it is freed before the result is
  // looked at and neither path leaks it.
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(RegexCompileError{std::string(reinterpret_cast<const char*>(buffer)), offset, error});
  }
  // Measured before the JIT step; the size PCRE2 reports here leaves out JIT code in any case.
  if (options.max_compiled_size > 0) {
    size_t size = 0;
    pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
    if (size > options.max_compiled_size) {
      pcre2_code_free(code);
      return std::unexpected(RegexCompileError{"compiled pattern too large", 0, 0, true});
    }
  }
  auto compiled = std::make_shared<Compiled>();
  // From here the shared block owns the code, so the early return below needs no free of its own.
  compiled->code = code;
  // JIT is an optimisation: without it (an unsupported CPU) the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) return std::unexpected(RegexCompileError{"out of memory compiling a regular expression"});
  if (options.large_jit_stack) pcre2_jit_stack_assign(compiled->context, thread_jit_stack, nullptr);
  pcre2_set_match_limit(compiled->context, options.match_limit);
  pcre2_set_depth_limit(compiled->context, options.depth_limit);
  pcre2_set_heap_limit(compiled->context, options.heap_limit_kib);
  // Valid input is promised by the caller; invalid input is handled by PCRE2_MATCH_INVALID_UTF.
  compiled->match_options = options.maybe_invalid_utf ? 0 : PCRE2_NO_UTF_CHECK;
  return Regex(std::move(compiled));
}

size_t Regex::group_count() const {
  uint32_t count = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

namespace {
// One match block per thread, reused by every pattern with few enough groups:
// matching hot lines should not allocate one per call.
constexpr uint32_t kCachedPairs = 16;
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
// Made on a thread's first call and overwritten by its next match, so results must be copied out
// before then. Null when the allocation failed; match then makes a block of its own.
pcre2_match_data* cached_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(kCachedPairs, nullptr));
  return data.get();
}
}  // namespace

// Writes *begin and *end only on Match; on the other outcomes they keep what the caller put there.
// A start equal to the subject's size is accepted, since a pattern may match empty text at the
// very end.
MatchOutcome Regex::find(std::string_view subject, size_t start, size_t* begin, size_t* end) const {
  if (start > subject.size()) return MatchOutcome::NoMatch;
  thread_local OnePair pair;
  if (!pair.data) return MatchOutcome::NoMatch;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       compiled_->match_options, pair.data, compiled_->context);
  // Zero means there were more groups than pairs. With one pair that is the normal answer for a
  // pattern with groups, and the whole-match span is still filled in.
  if (rc >= 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(pair.data);
    *begin = ov[0];
    *end = ov[1];
    return MatchOutcome::Match;
  }
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    return MatchOutcome::LimitHit;
  return MatchOutcome::NoMatch;
}

// Like find, but reports each group too. The spans are copied into the result before the match
// block is freed or reused.
RegexMatch Regex::match(std::string_view subject, size_t start) const {
  RegexMatch out;
  if (start > subject.size()) return out;
  const size_t groups = group_count();
  // The whole match takes a pair as well, so 15 groups fill the 16 cached pairs exactly and 16
  // groups need a block of their own.
  pcre2_match_data* cached = groups < kCachedPairs ? cached_match_data() : nullptr;
  pcre2_match_data* data = cached ? cached : pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (!data) return out;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       compiled_->match_options, data, compiled_->context);
  if (rc > 0 || rc == 0) {
    out.outcome = MatchOutcome::Match;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    uint32_t pairs = pcre2_get_ovector_count(data);
    // Sized by the pattern, not by what took part: (a)|(b) on "a" gives three entries, {0,1},
    // {0,1} and nullopt. The loop stops at the smaller count because the cached block usually has
    // more pairs than the pattern needs.
    out.groups.resize(groups + 1);
    for (uint32_t i = 0; i < pairs && i < out.groups.size(); ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      out.groups[i] = std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
    }
  } else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
             rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    out.outcome = MatchOutcome::LimitHit;
  }
  // The cached block belongs to the thread and must outlive this call.
  if (data != cached) pcre2_match_data_free(data);
  return out;
}

namespace {
// Unicode 14 (the tables of PCRE2 10.42): the Nd ranges.
constexpr std::pair<char32_t, char32_t> kDecimalDigits[] = {
    {0x30, 0x39}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9}, {0x966, 0x96F}, {0x9E6, 0x9EF},
    {0xA66, 0xA6F}, {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xBE6, 0xBEF}, {0xC66, 0xC6F}, {0xCE6, 0xCEF},
    {0xD66, 0xD6F}, {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF29}, {0x1040, 0x1049},
    {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19D9},
    {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49},
    {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9},
    {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x104A0, 0x104A9},
    {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9},
    {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF},
    {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};
}  // namespace

namespace {
// Each range must start after the previous one ends; a table edit that breaks the order or
// overlaps stops the build.
constexpr bool sorted_ranges() {
  for (size_t i = 1; i < std::size(kDecimalDigits); ++i)
    if (kDecimalDigits[i].first <= kDecimalDigits[i - 1].second) return false;
  return true;
}
}  // namespace
static_assert(sorted_ranges(), "the digit ranges are searched by halves");

bool regex_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Asked for every wide first character of a terminal line: the last range starting at or before c.
  const auto* after = std::upper_bound(std::begin(kDecimalDigits), std::end(kDecimalDigits), c,
                                       [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  // For U+0665 the search stops at 0x6F0, and the range before it, 0x660 to 0x669, contains it.
  // U+066A lands on the same range but lies past its end, so it is no digit.
  return after != std::begin(kDecimalDigits) && c <= std::prev(after)->second;
}

// Tab to carriage return and U+2000 to U+200A are tested as ranges, the rest one by one. U+180E is
// listed because PCRE2 counts it as horizontal space.
bool regex_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x180E: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace qm
