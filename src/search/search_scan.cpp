#include "search/search_scan.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/fs_at.h"

namespace qm::search {
namespace {

// ---- Unicode classes ----------------------------------------------------------

// The engine's \w, \d and \s are ASCII; the search means the Unicode ones
// (\w: Alphabetic, marks, decimal digits, connector punctuation, joiners).
struct UnicodeClasses {
  std::string w, not_w, d, not_d, s, not_s;  // class items, without the brackets
  std::vector<std::pair<char32_t, char32_t>> word;  // \w as sorted ranges
};

std::string class_items(USet* set) {
  std::string out;
  char buf[40];
  const int32_t n = uset_getItemCount(set);
  for (int32_t k = 0; k < n; ++k) {
    UChar32 lo = 0, hi = 0;
    UErrorCode err = U_ZERO_ERROR;
    if (uset_getItem(set, k, &lo, &hi, nullptr, 0, &err) != 0) continue;  // strings: none in these sets
    if (lo == hi) std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(lo));
    else std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo), static_cast<unsigned>(hi));
    out += buf;
  }
  return out;
}

USet* open_set(const char16_t* pattern) {
  UErrorCode err = U_ZERO_ERROR;
  USet* set = uset_openPattern(pattern, -1, &err);
  if (U_FAILURE(err)) std::abort();  // fixed patterns: a failure is a broken ICU
  return set;
}

// Both forms of one class: the set and its complement without surrogates.
void both_forms(const char16_t* pattern, std::string& items, std::string& complement) {
  USet* set = open_set(pattern);
  items = class_items(set);
  uset_complement(set);
  uset_removeRange(set, 0xD800, 0xDFFF);
  complement = class_items(set);
  uset_close(set);
}

const UnicodeClasses& unicode_classes() {
  static const UnicodeClasses classes = [] {
    UnicodeClasses c;
    const char16_t* word = u"[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]";
    both_forms(word, c.w, c.not_w);
    both_forms(u"[:Nd:]", c.d, c.not_d);
    both_forms(u"[:White_Space:]", c.s, c.not_s);
    USet* set = open_set(word);
    const int32_t n = uset_getItemCount(set);
    for (int32_t k = 0; k < n; ++k) {
      UChar32 lo = 0, hi = 0;
      UErrorCode err = U_ZERO_ERROR;
      if (uset_getItem(set, k, &lo, &hi, nullptr, 0, &err) == 0)
        c.word.emplace_back(static_cast<char32_t>(lo), static_cast<char32_t>(hi));
    }
    uset_close(set);
    return c;
  }();
  return classes;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const auto& ranges = unicode_classes().word;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->second;
}

// Whether the characters on both sides of byte offset `at` differ in being word characters.
bool at_word_boundary(std::string_view line, size_t at) {
  bool before = false, after = false;
  if (at > 0) {
    size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    Utf8Char c = decode_utf8_at(line, start);
    before = c.valid && is_word_char(c.code_point);
  }
  if (at < line.size()) {
    Utf8Char c = decode_utf8_at(line, at);
    after = c.valid && is_word_char(c.code_point);
  }
  return before != after;
}

enum class Bytes { Other, Ascii, AsciiWithoutCr };

// One pass: whether the text is ASCII, and whether it holds a "\r".
Bytes classify(std::string_view s) {
  size_t i = 0;
  unsigned cr = 0;
  const __m128i want = _mm_set1_epi8('\r');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (_mm_movemask_epi8(chunk)) return Bytes::Other;
    cr |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want)));
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return Bytes::Other;
    cr |= s[i] == '\r';
  }
  return cr ? Bytes::Ascii : Bytes::AsciiWithoutCr;
}

bool is_ascii(std::string_view s) { return classify(s) != Bytes::Other; }

// Byte counters of 16 lanes, summed before any of them can pass 255.
size_t count_newlines(std::string_view s) {
  size_t n = 0, i = 0;
  const __m128i want = _mm_set1_epi8('\n');
  while (i + 16 <= s.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (size_t k = 0; k < 255 && i + 16 <= s.size(); ++k, i += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, want));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

// ---- the pattern as the engine gets it ------------------------------------------

// Line: for one line of text, exact when the line is ASCII (the engine's \b
//   is ASCII; on ASCII text it is the Unicode one).
// Unicode: every \b and \B becomes an empty group, checked after the match.
// Finder: for the whole text, matching wherever a line holds a match: line
//   edges become ^ and $ (also before "\r\n"), \b and \B are dropped.
// AsciiFinder: the same for an ASCII text without "\r", \b and \B kept.
enum class Form { Line, Unicode, Finder, AsciiFinder };

struct Translated {
  std::string text;
  std::vector<std::pair<int, bool>> boundaries;  // Unicode form: group number, true for \b
  int groups = 0;
  bool has_boundary = false;
};

struct Refusal {
  size_t offset;
  size_t length;
  std::string message;
};

// Whether a flag group turns on "s" somewhere ("." then also matches line ends).
bool sets_dot_all(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '(' || p[i + 1] != '?') continue;
    for (size_t j = i + 2; j < p.size(); ++j) {
      char f = p[j];
      if (f == 's') return true;
      if (f == '-' || f == ':' || f == ')' || !((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) break;
    }
  }
  return false;
}

// The end of the escape that starts with the character at `from` (after the "\").
size_t escape_end(std::string_view p, size_t from) {
  char d = p[from];
  if ((d == 'p' || d == 'P' || d == 'x') && from + 1 < p.size() && p[from + 1] == '{') {
    size_t close = p.find('}', from + 1);
    return close == std::string_view::npos ? p.size() : close + 1;
  }
  if (d == 'p' || d == 'P') return std::min(p.size(), from + 2);
  if (d == 'x') return std::min(p.size(), from + 3);
  return from + decode_utf8_at(p, from).length;
}

std::variant<Translated, Refusal> translate(std::string_view p, Form form) {
  const UnicodeClasses& u = unicode_classes();
  const bool dot_all = sets_dot_all(p);
  const bool finder = form == Form::Finder || form == Form::AsciiFinder;
  Translated t;
  std::string& o = t.text;
  o.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {  // the engine reports it
        o += c;
        ++i;
        continue;
      }
      const char d = p[i + 1];
      if (!in_class && d == 'Q') {  // literal text up to \E
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        o.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      const std::string* items = nullptr;
      bool negated = false;
      switch (d) {
        case 'w': items = &u.w; break;
        case 'W': items = &u.w, negated = true; break;
        case 'd': items = &u.d; break;
        case 'D': items = &u.d, negated = true; break;
        case 's': items = &u.s; break;
        case 'S': items = &u.s, negated = true; break;
        default: break;
      }
      if (items) {
        if (in_class) o += negated ? (items == &u.w ? u.not_w : items == &u.d ? u.not_d : u.not_s) : *items;
        else o.append(negated ? "[^" : "[").append(*items).append("]");
        i += 2;
        continue;
      }
      if (!in_class && (d == 'b' || d == 'B')) {
        t.has_boundary = true;
        if (form == Form::Line || form == Form::AsciiFinder) {
          o.append(p.substr(i, 2));
        } else if (form == Form::Unicode) {
          o += "()";
          t.boundaries.emplace_back(++t.groups, d == 'b');
        } else {
          o += "(?:)";
        }
        i += 2;
        continue;
      }
      if (!in_class && d == 'C') return Refusal{i, 2, "\\C (a single byte) is not supported"};
      if (!in_class && finder && d == 'A') {
        o += "(?m:^)";
        i += 2;
        continue;
      }
      if (!in_class && finder && d == 'z') {
        o += "(?:\\r?(?m:$))";
        i += 2;
        continue;
      }
      size_t end = escape_end(p, i + 1);
      o.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          o.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      o += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      o += c;
      ++i;
      if (i < p.size() && p[i] == '^') o += p[i++];
      if (i < p.size() && p[i] == ']') o += p[i++];  // a "]" first is a member
      continue;
    }
    if (c == '(') {
      if (i + 1 >= p.size() || p[i + 1] != '?' || p.substr(i + 2).starts_with("P<")) ++t.groups;
    } else if (c == '.' && !dot_all) {
      o += "[^\\n\\r]";
      ++i;
      continue;
    } else if (finder && c == '$') {
      o += "(?:\\r?(?m:$))";
      ++i;
      continue;
    } else if (finder && c == '^') {
      o += "(?m:^)";
      ++i;
      continue;
    }
    o += c;
    ++i;
  }
  return t;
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

RE2::Options engine_options(bool case_sensitive, bool never_nl) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(static_cast<int64_t>(kCompiledSizeLimit));
  o.set_case_sensitive(case_sensitive);
  o.set_never_nl(never_nl);
  return o;
}

const std::string kTooLarge = "Compiled regex exceeds size limit of " + std::to_string(kCompiledSizeLimit) + " bytes.";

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

bool verify_at(const char* at, std::string_view needle, bool caseless) {
  return caseless ? equals_caseless(at, needle) : std::memcmp(at, needle.data(), needle.size()) == 0;
}

// The loop below, 32 positions at a time, on processors that have AVX2.
// Returns the match, or npos with `*pos` where the narrower loop goes on.
__attribute__((target("avx2"))) size_t find_pair_avx2(std::string_view text, size_t* pos, size_t last,
                                                      std::string_view needle, bool caseless, bool first_letter,
                                                      bool last_letter) {
  const size_t n = needle.size();
  const __m256i want_first = _mm256_set1_epi8(needle[0]), want_last = _mm256_set1_epi8(needle[n - 1]);
  const __m256i lower = _mm256_set1_epi8(0x20);
  size_t at = *pos;
  for (; at + 32 <= last + 1; at += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + n - 1));
    if (first_letter) a = _mm256_or_si256(a, lower);
    if (last_letter) b = _mm256_or_si256(b, lower);
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, want_first))) &
                    static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, want_last)));
    while (mask) {
      size_t hit = at + static_cast<size_t>(__builtin_ctz(mask));
      if (verify_at(text.data() + hit, needle, caseless)) return hit;
      mask &= mask - 1;
    }
  }
  *pos = at;
  return std::string_view::npos;
}

// The needle's first and last bytes are compared 16 (or 32) positions at a
// time and only positions where both stand are verified. `caseless`: the
// needle is ASCII lower case and its letters match either case.
size_t find_pair(std::string_view text, size_t from, std::string_view needle, bool caseless) {
  const size_t n = needle.size();
  if (n == 0 || n > text.size() || from > text.size() - n) return std::string_view::npos;
  auto verify = [&](size_t at) {
    return caseless ? equals_caseless(text.data() + at, needle)
                    : std::memcmp(text.data() + at, needle.data(), n) == 0;
  };
  if (n == 1 && (!caseless || needle[0] < 'a' || needle[0] > 'z')) {
    const void* hit = std::memchr(text.data() + from, needle[0], text.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  }
  auto is_letter = [&](char c) { return caseless && c >= 'a' && c <= 'z'; };
  const char first = needle[0], last_byte = needle[n - 1];
  const bool first_letter = is_letter(first), last_letter = is_letter(last_byte);
  const __m128i want_first = _mm_set1_epi8(first), want_last = _mm_set1_epi8(last_byte);
  const size_t last = text.size() - n;
  size_t pos = from;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    size_t hit = find_pair_avx2(text, &pos, last, needle, caseless, first_letter, last_letter);
    if (hit != std::string_view::npos) return hit;
  }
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


// ---- the required literals ------------------------------------------------------

// A guide that finds a line every few hundred bytes gives way to the engine:
// a run of the engine per line costs about what its pass over that much text does.
constexpr size_t kGuideTrialLines = 64;
constexpr size_t kGuideLeastSpan = 256;

}  // namespace

// Outside the unnamed namespace, since SearchMatcher (named in the header) holds one.
// The engine derives the literals from its parsed pattern: a formula of
// atoms, lower-cased. Each atom is looked for by the longest run of it that
// only ASCII text can hold in any case: no byte above 0x7F, no "i", "k" or "s"
// (U+0130, U+212A and U+017F lower or fold to those), compared ignoring ASCII
// case. An atom without such a run counts as present.
class Prefilter {
 public:
  static std::unique_ptr<Prefilter> build(const std::string& pattern, const RE2::Options& options,
                                          int min_atom_len = 3) {  // shorter atoms would hardly ever rule a file out
    auto p = std::unique_ptr<Prefilter>(new Prefilter(min_atom_len));
    int id = 0;
    if (p->filter_.Add(pattern, options, &id) != RE2::NoError) return nullptr;
    std::vector<std::string> atoms;
    p->filter_.Compile(&atoms);
    if (atoms.empty() || atoms.size() > 32) return nullptr;
    for (const auto& a : atoms) p->runs_.push_back(safe_run(a));
    return p;
  }

  // The longest run that every match holds: of an atom without which the
  // formula cannot hold. Empty when there is none.
  std::string required_run() const {
    std::string best;
    std::vector<int> present, potential;
    for (size_t k = 0; k < runs_.size(); ++k) {
      if (runs_[k].size() <= best.size()) continue;
      present.clear();
      for (size_t j = 0; j < runs_.size(); ++j)
        if (j != k) present.push_back(static_cast<int>(j));
      potential.clear();
      filter_.AllPotentials(present, &potential);
      if (potential.empty()) best = runs_[k];
    }
    return best;
  }

  bool passes(std::string_view text) const {
    std::vector<int> present, potential;
    for (size_t k = 0; k < runs_.size(); ++k)
      if (runs_[k].empty() || find_pair(text, 0, runs_[k], true) != std::string_view::npos)
        present.push_back(static_cast<int>(k));
    filter_.AllPotentials(present, &potential);
    return !potential.empty();
  }

 private:
  explicit Prefilter(int min_atom_len) : filter_(min_atom_len) {}
  static std::string safe_run(std::string_view atom) {
    std::string best, cur;
    auto flush = [&] {
      if (cur.size() > best.size()) best = cur;
      cur.clear();
    };
    for (char c : atom) {
      unsigned char b = static_cast<unsigned char>(c);
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (b >= 0x80 || l == 'i' || l == 'k' || l == 's') flush();
      else cur += l;
    }
    flush();
    return best;
  }

  re2::FilteredRE2 filter_;
  std::vector<std::string> runs_;
};

namespace {

}  // namespace

struct SearchMatcher {
  std::unique_ptr<const RE2> finder;  // whole text: where the next candidate line is
  std::unique_ptr<const RE2> ascii_finder;  // the same, exact, for ASCII without "\r" (null: `finder` is)
  std::unique_ptr<const RE2> line;    // one line; exact on ASCII lines
  std::unique_ptr<const RE2> unicode;  // one line with other characters, when the pattern has \b or \B
  std::vector<std::pair<int, bool>> boundaries;
  int groups = 0;
  std::unique_ptr<const Prefilter> prefilter;
  // Text that every line holding a match holds (ASCII, compared ignoring
  // case); empty when the pattern has none. Lines without it are skipped
  // without running the engine.
  std::string guide;
};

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

Result<std::shared_ptr<const SearchMatcher>> build_search_matcher(std::string_view query, bool case_sensitive,
                                                                  bool whole_word, bool use_regex) {
  std::string core = use_regex ? std::string(query) : escape_literal(query);
  const std::string open = whole_word ? "\\b(?:" : "";
  const std::string body = open + core + (whole_word ? ")\\b" : "");
  const std::string prefix = case_sensitive ? "(?mR)" : "(?mRi)";
  const std::string shown = prefix + body;
  const RE2::Options line_options = engine_options(case_sensitive, false);

  // Syntax errors come from the pattern as typed, so the marker points into it.
  {
    RE2 typed("(?m)" + body, line_options);
    if (!typed.ok()) {
      if (typed.error_code() == RE2::ErrorPatternTooLarge) return fail(kTooLarge);
      std::string arg = typed.error_arg();
      std::string message = typed.error();
      if (!arg.empty() && message.size() > arg.size() + 2 && message.ends_with(": " + arg))
        message.resize(message.size() - arg.size() - 2);
      if (arg.starts_with("(?m)")) arg.erase(0, 4);  // our own flags, shown as the page's
      size_t at = arg.empty() ? std::string::npos : shown.find(arg, prefix.size());
      if (at == std::string::npos) at = shown.size();
      return fail(parse_error_frame(shown, at, arg.empty() ? 1 : arg.size(), message));
    }
  }
  auto made = [&](Form form) -> Result<Translated> {
    auto t = translate(body, form);
    if (auto* r = std::get_if<Refusal>(&t)) return fail(parse_error_frame(shown, prefix.size() + r->offset, r->length, r->message));
    return std::get<Translated>(std::move(t));
  };
  auto compile = [&](const std::string& text, const RE2::Options& options) -> Result<std::unique_ptr<const RE2>> {
    auto re = std::make_unique<const RE2>("(?m)" + text, options);
    if (re->ok()) return std::unique_ptr<const RE2>(std::move(re));
    if (re->error_code() == RE2::ErrorPatternTooLarge) return fail(kTooLarge);
    return fail(parse_error_frame(shown, prefix.size(), 1, re->error()));
  };

  auto matcher = std::make_shared<SearchMatcher>();
  Translated line = TRY(made(Form::Line));
  matcher->line = TRY(compile(line.text, line_options));
  if (line.has_boundary) {
    Translated unicode = TRY(made(Form::Unicode));
    matcher->unicode = TRY(compile(unicode.text, line_options));
    matcher->boundaries = std::move(unicode.boundaries);
    matcher->groups = unicode.groups;
  }
  Translated finder = TRY(made(Form::Finder));
  const RE2::Options finder_options = engine_options(case_sensitive, true);
  matcher->finder = TRY(compile(finder.text, finder_options));
  if (finder.has_boundary) {
    Translated ascii = TRY(made(Form::AsciiFinder));
    matcher->ascii_finder = TRY(compile(ascii.text, finder_options));
  }
  matcher->prefilter = Prefilter::build("(?m)" + finder.text, finder_options);
  if (auto all = Prefilter::build("(?m)" + finder.text, finder_options, 1)) matcher->guide = all->required_run();
  return std::shared_ptr<const SearchMatcher>(std::move(matcher));
}

bool passes_prefilter(const SearchMatcher& matcher, std::string_view text) {
  return !matcher.prefilter || matcher.prefilter->passes(text);
}

constexpr size_t kFirstReadBytes = 64 * 1024;

std::optional<std::string_view> read_search_text(const std::string& path, uint64_t limit, std::string& buffer) {
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY);
  if (!fd) return std::nullopt;
  // No size query first: reading up to one byte past the limit tells a larger
  // file (or one that grew) just the same, with one call less per file.
  // The buffer grows as files need it: zeroing the whole limit up front costs
  // more than reading most files.
  const size_t want = static_cast<size_t>(limit) + 1;
  if (buffer.size() < std::min(want, kFirstReadBytes)) buffer.resize(std::min(want, kFirstReadBytes));
  size_t got = 0;
  for (;;) {
    if (got == std::min(buffer.size(), want)) {
      if (got == want) break;
      buffer.resize(std::min(want, buffer.size() * 2));
    }
    auto n = platform::read_some(fd->get(), buffer.data() + got, std::min(buffer.size(), want) - got);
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
  if (cancel.load(std::memory_order_relaxed) || text.empty()) return out;
  if (!passes_prefilter(matcher, text)) return out;
  // Most source files are ASCII: then valid UTF-8, and the engine's own \b is
  // exact (but not next to "$" made to hold before "\r\n").
  // Without word boundaries in the pattern that is known only once the text matches.
  std::optional<Bytes> bytes;
  if (matcher.ascii_finder) bytes = classify(text);
  const RE2& finder =
      bytes == Bytes::AsciiWithoutCr && matcher.ascii_finder ? *matcher.ascii_finder : *matcher.finder;
  // Where the next line that may hold a match is, at or after `from`: by the
  // guide text while that skips enough text between the lines it finds
  // (each costs a run of the engine over its line), else by the engine over
  // the whole text.
  bool guided = !matcher.guide.empty();
  size_t guided_lines = 0;
  auto candidate = [&](size_t from) -> size_t {
    if (guided) {
      size_t p = find_pair(text, from, matcher.guide, true);
      if (p == std::string_view::npos) return p;
      if (++guided_lines < kGuideTrialLines || p >= guided_lines * kGuideLeastSpan) return p;
      guided = false;
    }
    re2::StringPiece found;
    if (!finder.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &found,
                               1))
      return std::string_view::npos;
    return static_cast<size_t>(found.data() - text.data());
  };
  size_t at = candidate(0);
  if (at == std::string_view::npos) return out;
  if (!bytes) bytes = classify(text);
  const bool ascii = *bytes != Bytes::Other;
  if (!ascii && !is_valid_utf8(text)) return out;  // such a file is not searched

  const std::string path_text = is_valid_utf8(path) ? std::string(path) : to_lossy_utf8(path);
  std::vector<std::string_view> all_lines;
  if (context_lines > 0) all_lines = split_lines(text);

  std::vector<re2::StringPiece> groups(1 + static_cast<size_t>(matcher.groups));
  // The first match in `line` at or after `pos`.
  auto find_in_line = [&](std::string_view line, bool ascii, size_t pos, size_t* s, size_t* e) -> bool {
    const re2::StringPiece subject(line.data(), line.size());
    if (!matcher.unicode || ascii) {
      re2::StringPiece found;
      if (!matcher.line->Match(subject, pos, line.size(), RE2::UNANCHORED, &found, 1)) return false;
      *s = static_cast<size_t>(found.data() - line.data());
      *e = *s + found.size();
      return true;
    }
    // \b and \B checked on the characters themselves; a start whose
    // assertions fail gives way to the next one.
    for (size_t from = pos; from <= line.size();) {
      if (!matcher.unicode->Match(subject, from, line.size(), RE2::UNANCHORED, groups.data(),
                                  static_cast<int>(groups.size())))
        return false;
      const size_t start = static_cast<size_t>(groups[0].data() - line.data());
      bool holds = true;
      for (const auto& [group, word] : matcher.boundaries) {
        const auto& g = groups[static_cast<size_t>(group)];
        if (g.data() == nullptr) continue;
        if (at_word_boundary(line, static_cast<size_t>(g.data() - line.data())) != word) {
          holds = false;
          break;
        }
      }
      if (holds) {
        *s = start;
        *e = start + groups[0].size();
        return true;
      }
      if (start >= line.size()) return false;
      from = start + decode_utf8_at(line, start).length;
    }
    return false;
  };

  auto scan_line = [&](std::string_view line, uint64_t index) -> bool {  // false: stop the file
    const bool line_ascii = ascii || !matcher.unicode || is_ascii(line);
    size_t pos = 0;
    std::optional<size_t> last_end;
    while (pos <= line.size()) {
      size_t s = 0, t = 0;
      if (!find_in_line(line, line_ascii, pos, &s, &t)) break;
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

  // From one candidate line to the next; the lines between hold no match.
  size_t line_start = 0;
  uint64_t index = 0;
  while (at != std::string_view::npos) {
    if (cancel.load(std::memory_order_relaxed)) return out;
    // The lines skipped on the way, and the start of the one that holds `at`.
    if (const void* nl = ::memrchr(text.data() + line_start, '\n', at - line_start)) {
      const size_t last = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
      index += count_newlines(text.substr(line_start, last + 1 - line_start));
      line_start = last + 1;
    }
    if (line_start >= text.size()) break;  // after a final line break: no line there
    size_t nl = text.find('\n', line_start);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && end > line_start && text[end - 1] == '\r') --end;
    if (!scan_line(text.substr(line_start, end - line_start), index)) return out;
    line_start = next;
    ++index;
    if (line_start >= text.size()) break;
    at = candidate(line_start);
  }
  return out;
}

}  // namespace qm::search
