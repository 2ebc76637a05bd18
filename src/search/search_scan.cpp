#include "search/search_scan.h"

#include <emmintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/fd_io.h"
#include "platform/fs_at.h"
#include "search/search_engine.h"

namespace qm::search {
namespace {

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

// 64 bytes at a time: most source text is ASCII, and then needs no other check.
bool all_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
    __m128i v = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    if (_mm_movemask_epi8(v) != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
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

struct SearchMatcher {
  explicit SearchMatcher(QmEngine* e) : engine(e), mode(qm_engine_mode(e)) {}
  ~SearchMatcher() { qm_engine_free(engine); }
  SearchMatcher(const SearchMatcher&) = delete;
  SearchMatcher& operator=(const SearchMatcher&) = delete;

  QmEngine* engine;
  uint8_t mode;
};

namespace {
enum EngineMode : uint8_t { kEveryLine = 0, kFinder = 1, kFinderByCr = 2, kNoLine = 3, kPlainText = 4 };

// Where the next line that may hold a match is, at or after `from` (npos: none).
size_t next_candidate(const SearchMatcher& m, std::string_view text, size_t from, bool has_cr, bool ascii) {
  if (from > text.size()) return std::string_view::npos;
  switch (m.mode) {
    case kEveryLine:
      return from < text.size() ? from : std::string_view::npos;
    case kNoLine:
      return std::string_view::npos;
    default: {
      size_t at = qm_engine_next_line(m.engine, text.data(), text.size(), from, has_cr, ascii);
      return at == SIZE_MAX ? std::string_view::npos : at;
    }
  }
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

Result<std::shared_ptr<const SearchMatcher>> build_search_matcher(std::string_view query, bool case_sensitive,
                                                                  bool whole_word, bool use_regex) {
  char* message = nullptr;
  size_t message_len = 0;
  QmEngine* engine =
      qm_engine_build(query.data(), query.size(), case_sensitive, whole_word, use_regex, &message, &message_len);
  if (!engine) {
    std::string text(message ? message : "", message_len);
    qm_engine_free_message(message, message_len);
    return fail(std::move(text));
  }
  return std::shared_ptr<const SearchMatcher>(std::make_shared<SearchMatcher>(engine));
}

bool passes_prefilter(const SearchMatcher& matcher, std::string_view text) {
  const bool has_cr = matcher.mode == kFinderByCr && std::memchr(text.data(), '\r', text.size());
  return matcher.mode == kEveryLine ||
         next_candidate(matcher, text, 0, has_cr, all_ascii(text)) != std::string_view::npos;
}

namespace {
constexpr size_t kFirstReadBytes = 64 * 1024;
}  // namespace

std::optional<std::string_view> read_search_text(const std::string& path, uint64_t limit, std::string& buffer) {
  // Never blocks: a FIFO or device in the file list opens at once and is
  // then refused for not being a regular file.
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  // Reading up to one byte past the limit tells a file that grew. The buffer
  // grows as files need it: zeroing the whole limit up front costs more than
  // reading most files.
  const size_t want = static_cast<size_t>(limit) + 1;
  const size_t first = std::min(want, std::max(kFirstReadBytes, static_cast<size_t>(st.st_size) + 1));
  if (buffer.size() < first) buffer.resize(first);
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

namespace {

// Walks a text forward line by line: the line that holds an offset, with its
// index (0-based). Offsets asked for never go back.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  // False after a final line break: no line holds `at` then.
  bool move_to(size_t at) {
    // Still the current line (a last one without a line break holds its end).
    const bool same = started_ && (at < next_ || (next_ == text_.size() && end_ == text_.size()));
    if (!same) {
      // The lines skipped on the way, and the start of the one that holds `at`.
      if (at > next_)
        if (const void* nl = ::memrchr(text_.data() + next_, '\n', at - next_)) {
          const size_t last = static_cast<size_t>(static_cast<const char*>(nl) - text_.data());
          index_ += count_newlines(text_.substr(next_, last + 1 - next_));
          next_ = last + 1;
        }
      if (started_) ++index_;  // the line just left
      start_ = next_;
      started_ = true;
      if (start_ >= text_.size()) return false;
      size_t nl = text_.find('\n', start_);
      next_ = nl == std::string_view::npos ? text_.size() : nl + 1;
      end_ = nl == std::string_view::npos ? text_.size() : nl;
      if (nl != std::string_view::npos && end_ > start_ && text_[end_ - 1] == '\r') --end_;
    }
    return true;
  }
  std::string_view line() const { return text_.substr(start_, end_ - start_); }
  size_t start() const { return start_; }
  size_t next() const { return next_; }
  uint64_t index() const { return index_; }

 private:
  std::string_view text_;
  size_t start_ = 0, end_ = 0, next_ = 0;
  uint64_t index_ = 0;
  bool started_ = false;
};

}  // namespace

ScanResult scan_file_matches(std::string_view path, std::string_view text, const SearchMatcher& matcher,
                             const std::atomic<bool>& cancel, uint64_t context_lines) {
  ScanResult out;
  if (cancel.load(std::memory_order_relaxed) || text.empty()) return out;
  const bool has_cr = matcher.mode == kFinderByCr && std::memchr(text.data(), '\r', text.size());
  size_t spans[2 * kHitsPerFile];
  // One pass of the engine over the whole text before anything else: plain
  // text gets all its matches from it (most files have none: only those
  // with hits are looked at again), a pattern its first candidate line.
  size_t plain_count = 0;
  size_t at = std::string_view::npos;
  bool ascii = false;
  if (matcher.mode == kPlainText) {
    plain_count = qm_engine_text_matches(matcher.engine, text.data(), text.size(), spans, kHitsPerFile);
    if (plain_count == 0) return out;
    ascii = all_ascii(text);
  } else {
    ascii = all_ascii(text);
    at = next_candidate(matcher, text, 0, has_cr, ascii);
    if (at == std::string_view::npos) return out;
  }
  if (!ascii && !is_valid_utf8(text)) return out;  // such a file is not searched

  const std::string path_text = is_valid_utf8(path) ? std::string(path) : to_lossy_utf8(path);
  std::vector<std::string_view> all_lines;
  if (context_lines > 0) all_lines = split_lines(text);

  auto add_hit = [&](std::string_view line, uint64_t index, size_t s, size_t e) {
    SearchMatch hit = make_hit(path_text, line, index, s, e);
    if (context_lines > 0) {
      uint64_t from = index > context_lines ? index - context_lines : 0;
      for (uint64_t c = from; c < index; ++c) hit.context_before.emplace_back(all_lines[c]);
      uint64_t to =
          std::min<uint64_t>(all_lines.size(), index + 1 + std::min<uint64_t>(context_lines, all_lines.size()));
      for (uint64_t c = index + 1; c < to; ++c) hit.context_after.emplace_back(all_lines[c]);
    }
    out.hits.push_back(std::move(hit));
  };

  LineCursor cursor(text);
  if (matcher.mode == kPlainText) {
    for (size_t k = 0; k < plain_count; ++k) {
      if (!cursor.move_to(spans[2 * k])) break;
      add_hit(cursor.line(), cursor.index(), spans[2 * k] - cursor.start(), spans[2 * k + 1] - cursor.start());
    }
    return out;
  }

  // From one candidate line to the next; the lines between hold no match.
  while (at != std::string_view::npos) {
    if (cancel.load(std::memory_order_relaxed)) return out;
    if (!cursor.move_to(at)) break;  // after a final line break: no line there
    const std::string_view line = cursor.line();
    const size_t n = qm_engine_line_matches(matcher.engine, line.data(), line.size(), spans,
                                            kHitsPerFile - out.hits.size());
    for (size_t k = 0; k < n; ++k) add_hit(line, cursor.index(), spans[2 * k], spans[2 * k + 1]);
    if (out.hits.size() >= kHitsPerFile) return out;
    if (cursor.next() >= text.size()) break;
    at = next_candidate(matcher, text, cursor.next(), has_cr, ascii);
  }
  return out;
}

}  // namespace qm::search
