#pragma once
// The one regular-expression wrapper (PCRE2, 8-bit, UTF with Unicode
// properties, JIT where available). A Regex is compiled once and may be shared
// by any number of threads: each match makes its own match data.
//
// Input modes: text already known to be valid UTF-8 skips PCRE2's check;
// maybe-invalid text is matched with invalid sequences never matching anything.
// Limits bound the work of one match; hitting one answers "no match" with
// MatchOutcome::LimitHit so callers can tell it apart.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;
  bool dotall = false;
  // CR, LF and CR LF all end a line (for ^ and $ in multi-line mode).
  bool newline_anycrlf = false;
  // The subject may hold invalid UTF-8 (else it must be valid: the check is skipped).
  bool maybe_invalid_utf = false;
  uint32_t match_limit = 1'000'000;
  uint32_t depth_limit = 10'000;
  uint32_t heap_limit_kib = 20'000;
  // Refuse a compiled pattern larger than this many bytes (0: no limit).
  size_t max_compiled_size = 0;
  // Give JIT matching a per-thread stack of 1 MiB instead of PCRE2's 32 KiB.
  bool large_jit_stack = false;
};

// Why a pattern did not compile: PCRE2's message and the offset it names, or
// a compiled program over `max_compiled_size`.
struct RegexCompileError {
  std::string message;
  size_t offset = 0;
  int code = 0;  // PCRE2's error number
  bool too_large = false;
};

enum class MatchOutcome { Match, NoMatch, LimitHit };

// The spans of one match: the few groups most patterns have are held in
// place, so a match costs no allocation; more go to the heap.
class RegexGroups {
 public:
  using value_type = std::optional<std::pair<size_t, size_t>>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  // Nothing is cleared up front: only the first size() spans are ever read.
  RegexGroups() noexcept {}
  // The given spans, built in place (the hand-written matchers' way).
  [[gnu::always_inline]] RegexGroups(std::initializer_list<value_type> groups) {
    if (groups.size() <= kInline) {
      std::uninitialized_copy(groups.begin(), groups.end(), inline_data());
    } else {
      heap_.assign(groups.begin(), groups.end());
    }
    size_ = groups.size();
  }
  // Copies and moves take the inline spans as bytes, at their fixed size: a
  // match is handed over on every classified line.
  RegexGroups(const RegexGroups& other) : heap_(other.heap_), size_(other.size_) { copy_inline(other); }
  RegexGroups& operator=(const RegexGroups& other) {
    if (this == &other) return *this;
    heap_ = other.heap_;
    size_ = other.size_;
    copy_inline(other);
    return *this;
  }
  RegexGroups(RegexGroups&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
    copy_inline(other);
    other.size_ = 0;
  }
  RegexGroups& operator=(RegexGroups&& other) noexcept {
    if (this == &other) return *this;
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    copy_inline(other);
    other.size_ = 0;
    return *this;
  }

  // New groups are empty; kept ones keep their spans.
  void resize(size_t n) {
    if (n <= kInline) {
      if (size_ > kInline) {
        std::uninitialized_copy_n(heap_.begin(), n, inline_data());
        heap_.clear();
      } else {
        for (size_t i = size_; i < n; ++i) std::construct_at(inline_data() + i);
      }
    } else {
      if (size_ <= kInline) heap_.assign(inline_data(), inline_data() + size_);
      heap_.resize(n);
    }
    size_ = n;
  }
  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n <= kInline) {
      heap_.clear();
      std::uninitialized_copy(first, last, inline_data());
    } else {
      heap_.assign(first, last);
    }
    size_ = n;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  value_type* data() { return size_ <= kInline ? inline_data() : heap_.data(); }
  const value_type* data() const { return size_ <= kInline ? inline_data() : heap_.data(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  value_type& operator[](size_t i) { return data()[i]; }
  const value_type& operator[](size_t i) const { return data()[i]; }
  bool operator==(const RegexGroups& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

 private:
  static constexpr size_t kInline = 4;
  // A span is copied bit for bit and has no destructor, so the inline ones
  // live in raw bytes: copying the bytes copies the spans.
  static_assert(std::is_trivially_copy_constructible_v<value_type> && std::is_trivially_destructible_v<value_type>);
  value_type* inline_data() { return std::launder(reinterpret_cast<value_type*>(inline_)); }
  const value_type* inline_data() const { return std::launder(reinterpret_cast<const value_type*>(inline_)); }
  void copy_inline(const RegexGroups& other) {
    if (size_ <= kInline) std::memcpy(inline_, other.inline_, sizeof inline_);
  }

  alignas(value_type) std::byte inline_[kInline * sizeof(value_type)];
  std::vector<value_type> heap_;
  size_t size_ = 0;
};

struct RegexMatch {
  MatchOutcome outcome = MatchOutcome::NoMatch;
  // Byte offsets of the whole match and of each group; a group that took no part is nullopt.
  RegexGroups groups;

  explicit operator bool() const { return outcome == MatchOutcome::Match; }
  std::string_view group(std::string_view subject, size_t index) const;
};

class Regex {
 public:
  // Fails with PCRE2's message and the offset: "<message> at offset <n>".
  static Result<Regex> compile(std::string_view pattern, const RegexOptions& options = {});
  static std::expected<Regex, RegexCompileError> compile_detailed(std::string_view pattern,
                                                                  const RegexOptions& options = {});

  // First match at or after `start`.
  RegexMatch match(std::string_view subject, size_t start = 0) const;
  // Whether the pattern matches anywhere (a limit hit counts as no match).
  bool is_match(std::string_view subject) const { return static_cast<bool>(match(subject)); }
  size_t group_count() const;
  // The leftmost match at or after `start`, its byte span in *begin/*end. Reuses
  // a per-thread match block, so it allocates nothing; for hot loops.
  MatchOutcome find(std::string_view subject, size_t start, size_t* begin, size_t* end) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// \d and \s as the patterns of this wrapper see them (Unicode properties:
// decimal digits Nd; Z, horizontal and vertical space), for hand-written
// matchers that must agree with a pattern. Tests hold them to PCRE2.
bool regex_digit(char32_t c);
bool regex_space(char32_t c);

}  // namespace qm
