#include "search/search_scan.h"

#include <emmintrin.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/fs_at.h"

namespace qm::search {
namespace {

// ---- the pattern language ---------------------------------------------------

struct Refusal {
  size_t offset;  // bytes into the core pattern
  size_t length;
  std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What PCRE2 has and a linear-time engine lacks.
std::optional<Refusal> find_unsupported(std::string_view p) {
  const std::string look = "look-around, including look-ahead and look-behind, is not supported";
  const std::string backref = "backreferences are not supported";
  const std::string recursion = "recursion and subroutine calls are not supported";
  bool in_class = false;
  size_t class_start = 0;
  bool quantifiable = false;  // the last token can take a quantifier
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;  // PCRE2 reports it
      char d = p[i + 1];
      if (d == 'Q') {  // literal text up to \E
        size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? p.size() : end + 2;
        quantifiable = true;
        continue;
      }
      if (!in_class) {
        if (d >= '1' && d <= '9') return Refusal{i, 2, backref};
        if (d == 'g') {
          bool call = i + 2 < p.size() && (p[i + 2] == '<' || p[i + 2] == '\'');
          return Refusal{i, 2, call ? recursion : backref};
        }
        if (d == 'k') return Refusal{i, 2, backref};
        if (d == 'K') return Refusal{i, 2, "\\K (resetting the match start) is not supported"};
        if (d == 'C') return Refusal{i, 2, "\\C (one code unit) is not supported"};
      }
      i += 2;
      quantifiable = true;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.')) {
        size_t end = p.find(std::string{p[i + 1], ']'}, i + 2);
        i = end == std::string_view::npos ? i + 1 : end + 2;
        continue;
      }
      if (c == ']' && i > class_start) {
        in_class = false;
        quantifiable = true;
      }
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      class_start = i + 1;  // a "]" first is a member
      continue;
    }
    if (c == '(') {
      if (i + 1 < p.size() && p[i + 1] == '*') return Refusal{i, 2, "backtracking control verbs are not supported"};
      if (i + 1 < p.size() && p[i + 1] == '?') {
        std::string_view rest = p.substr(i + 2);
        if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
          return Refusal{i, rest.starts_with("<") ? 4u : 3u, look};
        if (rest.starts_with(">")) return Refusal{i, 3, "atomic groups are not supported"};
        if (rest.starts_with("|")) return Refusal{i, 3, "branch reset groups are not supported"};
        if (rest.starts_with("(")) return Refusal{i, 3, "conditionals are not supported"};
        if (rest.starts_with("C")) return Refusal{i, 3, "callouts are not supported"};
        if (rest.starts_with("P=")) return Refusal{i, 4, backref};
        if (rest.starts_with("R") || rest.starts_with("&") || rest.starts_with("P>") ||
            (!rest.empty() && is_digit(rest[0])) ||
            (rest.size() > 1 && (rest[0] == '+' || rest[0] == '-') && is_digit(rest[1])))
          return Refusal{i, 3, recursion};
        if (rest.starts_with("#")) return Refusal{i, 3, "comment groups are not supported"};
      }
      ++i;
      quantifiable = false;
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      if (quantifiable && i + 1 < p.size() && p[i + 1] == '+')
        return Refusal{i, 2, "possessive quantifiers are not supported"};
      quantifiable = false;
      ++i;
      continue;
    }
    if (c == '{') {
      size_t j = i + 1;
      while (j < p.size() && (is_digit(p[j]) || p[j] == ',')) ++j;
      if (j < p.size() && p[j] == '}' && j > i + 1 && is_digit(p[i + 1])) {
        if (quantifiable && j + 1 < p.size() && p[j + 1] == '+')
          return Refusal{i, j + 2 - i, "possessive quantifiers are not supported"};
        quantifiable = false;
        i = j + 1;
        continue;
      }
    }
    quantifiable = c != '|';
    ++i;
  }
  return std::nullopt;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string parse_error_frame(std::string_view shown, size_t offset, size_t length, std::string_view message) {
  offset = std::min(offset, shown.size());
  size_t col = char_count(shown.substr(0, offset));
  size_t carets = std::max<size_t>(1, char_count(shown.substr(offset, length)));
  std::string out = "regex parse error:\n    ";
  out.append(shown);
  out.append("\n    ").append(col, ' ').append(carets, '^');
  out.append("\nerror: ").append(message);
  return out;
}

std::string escape_literal(std::string_view query) {
  std::string out;
  out.reserve(query.size() * 2);
  for (char c : query) {
    unsigned char u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == ' ';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

// ---- required literals ------------------------------------------------------

size_t last_char_start(const std::string& s) {
  size_t i = s.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return 0;
}

bool is_ascii_punct(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && u > 0x20 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

// The end of the group opened at `open` (index of its ")"), or npos.
size_t group_end(std::string_view p, size_t open) {
  int depth = 0;
  bool in_class = false;
  for (size_t i = open; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// For a caseless search: the longest run of ASCII characters whose case
// variants are ASCII only (k and s also match U+212A and U+017F), lower-cased.
std::string caseless_safe_run(std::string_view literal) {
  std::string best, cur;
  auto flush = [&] {
    if (cur.size() > best.size()) best = cur;
    cur.clear();
  };
  for (char c : literal) {
    unsigned char u = static_cast<unsigned char>(c);
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (u >= 0x80 || l == 'k' || l == 's') flush();
    else cur += l;
  }
  flush();
  return best;
}

// ---- finding the literal ------------------------------------------------------

bool equals_caseless(const char* a, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// 16 positions at once: where byte `c` stands (either case when `letter`).
inline unsigned byte_mask(const char* at, __m128i want, bool letter) {
  __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if (letter) chunk = _mm_or_si128(chunk, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want)));
}

// The needle's first and last bytes are compared 16 positions at a time and
// only positions where both stand are verified. `caseless`: the needle is
// ASCII lower case and its letters match either case.
size_t find_pair(std::string_view text, size_t from, std::string_view needle, bool caseless) {
  const size_t n = needle.size();
  if (n == 0 || n > text.size() || from > text.size() - n) return std::string_view::npos;
  auto verify = [&](size_t at) {
    return caseless ? equals_caseless(text.data() + at, needle)
                    : std::memcmp(text.data() + at, needle.data(), n) == 0;
  };
  if (n == 1 && !caseless) {
    const void* hit = std::memchr(text.data() + from, needle[0], text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  }
  auto is_letter = [&](char c) { return caseless && c >= 'a' && c <= 'z'; };
  const char first = needle[0], last_byte = needle[n - 1];
  const bool first_letter = is_letter(first), last_letter = is_letter(last_byte);
  const __m128i want_first = _mm_set1_epi8(first), want_last = _mm_set1_epi8(last_byte);
  const size_t last = text.size() - n;
  size_t pos = from;
  while (pos + 16 <= last + 1) {
    unsigned mask = byte_mask(text.data() + pos, want_first, first_letter) &
                    byte_mask(text.data() + pos + n - 1, want_last, last_letter);
    while (mask) {
      size_t at = pos + static_cast<size_t>(__builtin_ctz(mask));
      if (verify(at)) return at;
      mask &= mask - 1;
    }
    pos += 16;
  }
  for (; pos <= last; ++pos)
    if (verify(pos)) return pos;
  return std::string_view::npos;
}

size_t find_literal(const SearchMatcher& m, std::string_view text, size_t from) {
  return find_pair(text, from, m.literal, m.literal_caseless);
}

// ---- snippets ---------------------------------------------------------------

bool is_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
size_t forward_to_boundary(std::string_view s, size_t i) {
  while (!is_boundary(s, i)) ++i;
  return std::min(i, s.size());
}
size_t back_to_boundary(std::string_view s, size_t i) {
  while (i > 0 && !is_boundary(s, i)) --i;
  return i;
}
uint64_t utf16_units(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

SearchMatch make_hit(const std::string& path_text, std::string_view line, uint64_t index, size_t s, size_t e) {
  size_t j = forward_to_boundary(line, std::min(e, s + kLongestHighlight));
  size_t k = s <= kSnippetBefore ? 0 : back_to_boundary(line, s - kSnippetBefore);
  size_t m = forward_to_boundary(line, std::min(line.size(), j + kSnippetAfter));
  SearchMatch hit;
  hit.path = path_text;
  hit.line = index + 1;
  hit.col = s + 1;
  std::string_view prefix = k > 0 ? "\xE2\x80\xA6" : "";
  hit.line_text.reserve(prefix.size() + (m - k));
  hit.line_text.append(prefix).append(line.substr(k, m - k));
  hit.match_start = utf16_units(prefix) + utf16_units(line.substr(k, s - k));
  hit.match_end = hit.match_start + utf16_units(line.substr(s, j > s ? j - s : 0));
  return hit;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

fw::json search_match_json(const SearchMatch& m) {
  fw::json o = fw::json::object();
  o["path"] = m.path;
  o["line"] = m.line;
  o["col"] = m.col;
  o["lineText"] = m.line_text;
  o["matchStart"] = m.match_start;
  o["matchEnd"] = m.match_end;
  o["contextBefore"] = m.context_before;
  o["contextAfter"] = m.context_after;
  return o;
}

std::string required_literal(std::string_view p) {
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    auto quantifier_at = [&](size_t at) -> int {  // 0 none, 1 optional (?, *, {0..}), 2 at least one
      if (at >= p.size()) return 0;
      if (p[at] == '?' || p[at] == '*') return 1;
      if (p[at] == '+') return 2;
      if (p[at] == '{') {
        size_t j = at + 1;
        while (j < p.size() && (is_digit(p[j]) || p[j] == ',')) ++j;
        if (j < p.size() && p[j] == '}' && j > at + 1 && is_digit(p[at + 1])) return p[at + 1] == '0' ? 1 : 2;
      }
      return 0;
    };
    if (c == '|') return "";  // alternatives share no known literal
    if (c == '(') {
      if (i + 2 < p.size() && p[i + 1] == '?') {
        char f = p[i + 2];
        bool flags = f == 'i' || f == 'm' || f == 's' || f == 'x' || f == 'n' || f == 'U' || f == 'J' || f == '-' ||
                     f == '^' || f == 'u';
        if (flags) return "";  // inline flags change what the text means
      }
      size_t end = group_end(p, i);
      if (end == std::string_view::npos) return "";
      flush();
      i = end + 1;
      continue;
    }
    std::string piece;  // one literal character, or empty for anything else
    size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      char d = p[i + 1];
      next = i + 2;
      if (d == 'Q') {
        size_t end = p.find("\\E", i + 2);
        std::string_view lit = p.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2);
        // A quantifier after \E applies to the last character only: keep all but it then.
        run.append(lit);
        next = end == std::string_view::npos ? p.size() : end + 2;
        if (quantifier_at(next) != 0) {
          if (!run.empty()) run.resize(last_char_start(run));
          flush();
        }
        i = next;
        continue;
      }
      if (is_ascii_punct(d)) piece = std::string(1, d);
      else if (d == 'x' || d == 'p' || d == 'P' || d == 'o' || d == 'N') {
        if (next < p.size() && p[next] == '{') {
          size_t close = p.find('}', next);
          next = close == std::string_view::npos ? p.size() : close + 1;
        } else if (d == 'x') {
          while (next < p.size() && next < i + 4 && std::isxdigit(static_cast<unsigned char>(p[next]))) ++next;
        } else if (d == 'p' || d == 'P') {
          next = std::min(p.size(), next + 1);
        }
      }
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      for (; j < p.size(); ++j) {
        if (p[j] == '\\') {
          ++j;
          continue;
        }
        if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          size_t end = p.find(":]", j + 2);
          if (end != std::string_view::npos) j = end + 1;
          continue;
        }
        if (p[j] == ']') break;
      }
      next = std::min(p.size(), j + 1);
    } else if (c == '.' || c == '^' || c == '$' || c == ')' || c == '*' || c == '+' || c == '?' || c == '{') {
      // not a literal character (a quantifier here applies to something already flushed)
    } else {
      Utf8Char u = decode_utf8_at(p, i);
      piece = std::string(p.substr(i, u.length));
      next = i + u.length;
    }
    int q = quantifier_at(next);
    if (piece.empty() || q == 1) {
      flush();
    } else {
      run += piece;
      if (q == 2) flush();  // repeated: what follows need not be adjacent
    }
    if (q != 0) {
      // Skip the quantifier and a lazy or possessive mark.
      if (p[next] == '{') next = p.find('}', next) + 1;
      else ++next;
      if (next < p.size() && (p[next] == '?' || p[next] == '+')) ++next;
    }
    i = next;
  }
  flush();
  return best;
}

Result<std::shared_ptr<const SearchMatcher>> build_search_matcher(std::string_view query, bool case_sensitive,
                                                                  bool whole_word, bool use_regex) {
  std::string core = use_regex ? std::string(query) : escape_literal(query);
  const std::string open = whole_word ? "\\b(?:" : "";
  std::string body = open + core + (whole_word ? ")\\b" : "");
  const std::string prefix = case_sensitive ? "(?mR)" : "(?mRi)";
  const std::string shown = prefix + body;
  if (use_regex)
    if (auto refusal = find_unsupported(core))
      return fail(parse_error_frame(shown, prefix.size() + open.size() + refusal->offset, refusal->length,
                                    refusal->message));
  RegexOptions options{.caseless = !case_sensitive,
                       .multiline = true,
                       .newline_anycrlf = true,
                       .maybe_invalid_utf = true,
                       .match_limit = 10'000'000,
                       .depth_limit = 10'000,
                       .heap_limit_kib = 64 * 1024,
                       .max_compiled_size = kCompiledSizeLimit,
                       .large_jit_stack = true};
  auto whole = Regex::compile_detailed(body, options);
  if (!whole) {
    const auto& e = whole.error();
    if (e.too_large || e.code == 120 /* PCRE2_ERROR_PATTERN_TOO_LARGE */)
      return fail("Compiled regex exceeds size limit of " + std::to_string(kCompiledSizeLimit) + " bytes.");
    return fail(parse_error_frame(shown, prefix.size() + e.offset, 1, e.message));
  }
  options.maybe_invalid_utf = false;
  auto line = Regex::compile_detailed(body, options);
  if (!line) return fail(parse_error_frame(shown, prefix.size() + line.error().offset, 1, line.error().message));

  auto matcher = std::make_shared<SearchMatcher>(SearchMatcher{std::move(*whole), std::move(*line), "", false});
  std::string literal = use_regex ? required_literal(core) : std::string(query);
  if (case_sensitive) {
    matcher->literal = std::move(literal);
  } else {
    matcher->literal = caseless_safe_run(literal);
    matcher->literal_caseless = true;
  }
  return std::shared_ptr<const SearchMatcher>(std::move(matcher));
}

std::optional<std::string_view> read_search_text(const std::string& path, uint64_t limit, std::string& buffer) {
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY);
  if (!fd) return std::nullopt;
  // No size query first: reading up to one byte past the limit tells a larger
  // file (or one that grew) just the same, with one call less per file.
  const size_t want = static_cast<size_t>(limit) + 1;
  if (buffer.size() < want) buffer.resize(want);
  size_t got = 0;
  while (got < want) {
    auto n = platform::read_some(fd->get(), buffer.data() + got, want - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > limit) return std::nullopt;
  if (std::memchr(buffer.data(), 0, std::min(got, kBinaryTestBytes))) return std::nullopt;
  return std::string_view(buffer.data(), got);
}

ScanResult scan_file_matches(std::string_view path, std::string_view text, const SearchMatcher& matcher,
                             const std::atomic<bool>& cancel, uint64_t context_lines) {
  ScanResult out;
  if (cancel.load(std::memory_order_relaxed)) return out;
  const bool has_literal = !matcher.literal.empty();
  if (has_literal && find_literal(matcher, text, 0) == std::string_view::npos) return out;
  size_t b = 0, e = 0;
  MatchOutcome whole = matcher.whole.find(text, 0, &b, &e);
  if (whole == MatchOutcome::LimitHit) out.limit_hit = true;
  if (whole != MatchOutcome::Match) return out;
  if (!is_valid_utf8(text)) return out;  // such a file is not searched

  const std::string path_text = is_valid_utf8(path) ? std::string(path) : to_lossy_utf8(path);
  std::vector<std::string_view> all_lines;
  if (context_lines > 0) all_lines = split_lines(text);

  auto scan_line = [&](std::string_view line, uint64_t index) -> bool {  // false: stop the file
    size_t pos = 0;
    std::optional<size_t> last_end;
    while (pos <= line.size()) {
      size_t s = 0, t = 0;
      MatchOutcome o = matcher.line.find(line, pos, &s, &t);
      if (o == MatchOutcome::LimitHit) {
        out.limit_hit = true;
        return false;
      }
      if (o == MatchOutcome::NoMatch) break;
      if (s == t && last_end && *last_end == s) {  // an empty match right after the previous one
        if (pos >= line.size()) break;
        pos = forward_to_boundary(line, pos + 1);
        continue;
      }
      SearchMatch hit = make_hit(path_text, line, index, s, t);
      if (context_lines > 0) {
        uint64_t from = index > context_lines ? index - context_lines : 0;
        for (uint64_t k = from; k < index; ++k) hit.context_before.emplace_back(all_lines[k]);
        uint64_t to = std::min<uint64_t>(all_lines.size(), index + 1 + std::min<uint64_t>(context_lines, all_lines.size()));
        for (uint64_t k = index + 1; k < to; ++k) hit.context_after.emplace_back(all_lines[k]);
      }
      out.hits.push_back(std::move(hit));
      if (out.hits.size() >= kHitsPerFile) return false;
      last_end = t;
      if (s == t) {
        if (t >= line.size()) break;
        pos = forward_to_boundary(line, t + 1);
      } else {
        pos = t;
      }
    }
    return true;
  };

  // Walk the lines; with a literal, jump from one line holding it to the next.
  size_t line_start = 0;
  uint64_t index = 0;
  while (line_start < text.size()) {
    if (cancel.load(std::memory_order_relaxed)) return out;
    if (has_literal) {
      size_t at = find_literal(matcher, text, line_start);
      if (at == std::string_view::npos) break;
      // Count the lines skipped on the way.
      for (;;) {
        const void* nl = std::memchr(text.data() + line_start, '\n', at - line_start);
        if (!nl) break;
        line_start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        ++index;
      }
    }
    size_t nl = text.find('\n', line_start);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && end > line_start && text[end - 1] == '\r') --end;
    if (!scan_line(text.substr(line_start, end - line_start), index)) return out;
    line_start = next;
    ++index;
  }
  return out;
}

}  // namespace qm::search
