#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qm {

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t match_options = 0;
  ~Compiled() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::string_view RegexMatch::group(std::string_view subject, size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

namespace {
constexpr size_t kLargeJitStack = 1u << 20;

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
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(RegexCompileError{std::string(reinterpret_cast<const char*>(buffer)), offset, error});
  }
  if (options.max_compiled_size > 0) {
    size_t size = 0;
    pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
    if (size > options.max_compiled_size) {
      pcre2_code_free(code);
      return std::unexpected(RegexCompileError{"compiled pattern too large", 0, 0, true});
    }
  }
  auto compiled = std::make_shared<Compiled>();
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

MatchOutcome Regex::find(std::string_view subject, size_t start, size_t* begin, size_t* end) const {
  if (start > subject.size()) return MatchOutcome::NoMatch;
  thread_local OnePair pair;
  if (!pair.data) return MatchOutcome::NoMatch;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       compiled_->match_options, pair.data, compiled_->context);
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

RegexMatch Regex::match(std::string_view subject, size_t start) const {
  RegexMatch out;
  if (start > subject.size()) return out;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (!data) return out;
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       compiled_->match_options, data, compiled_->context);
  if (rc > 0 || rc == 0) {
    out.outcome = MatchOutcome::Match;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    uint32_t pairs = pcre2_get_ovector_count(data);
    out.groups.resize(group_count() + 1);
    for (uint32_t i = 0; i < pairs && i < out.groups.size(); ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      out.groups[i] = std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1]));
    }
  } else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
             rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    out.outcome = MatchOutcome::LimitHit;
  }
  pcre2_match_data_free(data);
  return out;
}

}  // namespace qm
