/*
 * Cuts git's output into lines and pieces and reads decimal numbers from it without locale or
 * exceptions. The splitting functions and trim_end answer views into the caller's text, which must
 * outlive them; `trimmed` makes a copy.
 */
#include "git/git_text.h"

#include <limits>

#include "core/unicode_text.h"

namespace qm::git {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  T value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return fail("invalid digit found in string");
    const T d = static_cast<T>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. For 32 bits, after
    // 429496729 a 5 passes (4294967295) and a 6 fails.
    if (value > (std::numeric_limits<T>::max() - d) / 10) return fail("number too large to fit in target type");
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

}  // namespace

std::vector<std::string_view> split_git_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    // Only a line that ended in "\n" loses its "\r": "a\r\n\nb\r" gives "a", "" and "b\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

std::string_view trim_end(std::string_view text) {
  std::string_view kept = trim_unicode_white_space(text);
  if (kept.empty()) return kept;
  // `kept` points into `text`, so its offset plus its length is where the end lies: for "  ab "
  // that is 2 + 2, and the first 4 characters stay.
  return text.substr(0, static_cast<size_t>(kept.data() - text.data()) + kept.size());
}

Result<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }
Result<uint64_t> parse_u64(std::string_view text) { return parse_unsigned<uint64_t>(text); }

std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int64_t d = c - '0';
    // After -922337203685477580 an 8 still fits and gives the minimum; a 9 does not.
    if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 is read only with a "-" before
  // it.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

// `sep` must not be empty: it would be found at 0 on each pass and the loop would not end. Empty
// text gives one empty piece, where split_git_lines gives none.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

// Checks the form only: "HEAD" and anything starting with "-" fail, but "beef" passes whether or
// not such a commit exists.
bool is_commit_hash(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  return true;
}

}  // namespace qm::git
