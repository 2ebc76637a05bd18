/*
 * Parses JSON into a value under stricter rules than the library's, and finds the raw text of one
 * top-level member. parse_json_strict feeds the library's event parser through an iterator that
 * records progress; StrictBuilder turns the events into a tree, with a stack of the containers
 * still open. A refusal is held in the builder and returned with its path and byte position.
 * top_level_member_text runs that parser first and then scans the same text by hand, so its
 * skipping helpers can rely on well-formed input.
 */
#include "core/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>

namespace qm {
namespace {

// A pointer into the text that notes how far the parser has read, so every
// refusal can say where reading stopped (a syntax error, a nesting limit, a
// repeated key alike).
struct ReadingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  // Points at a variable outside the iterator, so the copies the parser makes all advance the one
  // mark that parse_json_strict reads.
  const char** furthest = nullptr;
  reference operator*() const { return *at; }
  ReadingIterator& operator++() {
    *furthest = ++at;
    return *this;
  }
  ReadingIterator operator++(int) {
    ReadingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ReadingIterator& other) const { return at == other.at; }
};

// Builds the value from the parser's events, refusing what the library would
// let through. The parser itself is iterative, so deep input costs no stack.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(size_t max_depth, bool keep_last) : max_depth_(max_depth), keep_last_(keep_last) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return refuse(StrictJsonError::Kind::Syntax, "binary values are not JSON"); }

  bool start_object(size_t) { return open(J::object(), true); }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    // insert copies k, so the moves below leave the set's own copy whole. On a repeat the key is
    // stored before refusing, because refuse takes the path's last element from it.
    if (!f.keys.insert(k).second) {
      f.key = std::move(k);
      if (keep_last_) {
        f.repeated = true;
        return true;
      }
      return refuse(StrictJsonError::Kind::DuplicateKey, "duplicate field `" + f.key + "`");
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() {
    // The container already sits in its parent, put there by open, so closing it only drops its
    // frame.
    frames_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(J::array(), false); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at …": the bracketed tag says nothing to a reader.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    // A reason already held is kept: the first refusal is the one reported.
    if (!error_) refuse(StrictJsonError::Kind::Syntax, std::move(what));
    return false;
  }

  J take() { return std::move(root_); }
  std::optional<StrictJsonError> error() { return std::move(error_); }

 private:
  struct Frame {
    // Points into the parent's storage, or at root_. It stays good because a parent gains no
    // element while a child's frame is open; an array that grows later may move its elements, but
    // by then their frames are gone.
    J* value;
    bool object;
    // A hash set keeps the repeat check quick for ordered_map too, whose own lookup is linear.
    std::unordered_set<string_t> keys = {};
    string_t key = {};
    bool repeated = false;  // the current key was seen before (kept last)
  };

  // Stores v where the innermost frame says: as the root, at an array's end, or under the object's
  // current key. The address returned is what open keeps in the new frame.
  J* place(J&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      auto& arr = f.value->template get_ref<typename J::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = f.value->template get_ref<typename J::object_t&>();
    if (f.repeated) {
      // Cleared here because key() only ever sets it; left on, the next new key would be looked up
      // and not found.
      f.repeated = false;
      // The old slot is overwritten, so in an ordered object the key keeps its first place:
      // {"a":1,"b":2,"a":3} reads as a = 3, then b = 2.
      J& slot = obj.find(f.key)->second;
      slot = std::move(v);
      return &slot;
    }
    if constexpr (std::is_same_v<typename J::object_t, nlohmann::ordered_map<string_t, J>>) {
      // The key is known new (checked above): append without the map's linear search.
      auto& items = static_cast<typename J::object_t::Container&>(obj);
      items.emplace_back(f.key, std::move(v));
      return &items.back().second;
    } else {
      return &obj.emplace(f.key, std::move(v)).first->second;
    }
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& container, bool object) {
    // With a limit of 1, [1] passes and [[1]] is refused, as one frame is open and 1 + 1 exceeds
    // 1. Checking before place keeps the refused container out of the tree, so refuse counts it as
    // the element about to be read.
    if (frames_.size() + 1 > max_depth_) return refuse(StrictJsonError::Kind::TooDeep, "recursion limit exceeded");
    J* p = place(std::move(container));
    frames_.push_back(Frame{p, object});
    return true;
  }
  // Builds the path from the open frames, outermost first. For {"a":[10,[20,x the outer array
  // holds two elements and gives 1, the inner holds one and gives its next index, also 1, so the
  // path is a, 1, 1.
  bool refuse(StrictJsonError::Kind kind, std::string message) {
    StrictJsonError e{kind, std::move(message), {}};
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      const bool innermost = i + 1 == frames_.size();
      size_t n = f.value->size();
      if (f.object) {
        // An innermost object that has read no key yet adds nothing, since its key is still empty.
        if (!innermost || !f.keys.empty()) e.path.push_back(f.key);
      } else {
        // Ancestors hold the value being read as their last element; the
        // innermost array was about to take its next one.
        e.path.push_back(std::to_string(innermost ? n : (n == 0 ? 0 : n - 1)));
      }
    }
    error_ = std::move(e);
    return false;
  }

  size_t max_depth_;
  bool keep_last_;
  J root_;
  std::vector<Frame> frames_;
  std::optional<StrictJsonError> error_;
};

}  // namespace

template <class J>
StrictJsonResult<J> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  if (options.refuse_bom && text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(StrictJsonError{StrictJsonError::Kind::ByteOrderMark, "a byte-order mark is not allowed", {}});
  StrictBuilder<J> builder(options.max_depth, options.keep_last_duplicate);
  bool ok = false;
  const char* furthest = text.data();
  ReadingIterator first{text.data(), &furthest}, last{text.data() + text.size(), &furthest};
  try {
    // The last argument makes the parser demand the end of the input after the value, so it is off
    // when trailing text is allowed.
    ok = J::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, !options.allow_trailing);
  } catch (const std::exception& ex) {
    // The library reports through parse_error; anything else is still a refusal, not a throw.
    return std::unexpected(StrictJsonError{StrictJsonError::Kind::Syntax, ex.what(), {},
                                           static_cast<size_t>(furthest - text.data())});
  }
  if (auto e = builder.error()) {
    // The builder knows the path but not the position, which only this function can work out from
    // the start of the text.
    e->position = static_cast<size_t>(furthest - text.data());
    return std::unexpected(std::move(*e));
  }
  if (!ok)
    return std::unexpected(
        StrictJsonError{StrictJsonError::Kind::Syntax, "invalid JSON", {}, static_cast<size_t>(furthest - text.data())});
  return builder.take();
}

namespace {

bool member_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void member_skip_space(std::string_view t, size_t& i) {
  while (i < t.size() && member_json_space(t[i])) ++i;
}

// A string token starting at its quote; `i` ends past the closing quote.
bool member_skip_string(std::string_view t, size_t& i) {
  if (i >= t.size() || t[i] != '"') return false;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return ++i, true;
  }
  return false;
}

// One value of a well-formed text; `i` ends past it.
bool member_skip_value(std::string_view t, size_t& i) {
  if (i >= t.size()) return false;
  if (t[i] == '"') return member_skip_string(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !member_json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return true;
  }
  // Both kinds of bracket share one count, which is enough in well-formed text. Strings are
  // skipped whole so that a bracket inside one is not counted: [{"a":"]"}] goes 1, 2, 1, 0.
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      if (!member_skip_string(t, i)) return false;
      continue;
    }
    ++i;
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> top_level_member_text(std::string_view text, std::string_view key) {
  // Besides checking the syntax, this refuses repeated keys, so the first match below is the only
  // one.
  if (!parse_json_strict<nlohmann::json>(text, {.max_depth = 4096})) return std::nullopt;
  size_t i = 0;
  // The parse above accepts a byte-order mark, so the scan has to step over its three bytes
  // itself.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  member_skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    member_skip_space(text, i);
    if (i >= text.size() || text[i] == '}') return std::nullopt;
    size_t key_start = i;
    if (!member_skip_string(text, i)) return std::nullopt;
    auto name = nlohmann::json::parse(text.substr(key_start, i - key_start), nullptr, false);
    member_skip_space(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    member_skip_space(text, i);
    size_t value_start = i;
    if (!member_skip_value(text, i)) return std::nullopt;
    // Compared only once the value is skipped, as i must mark its end. The result is a view into
    // the caller's text and lives no longer than that.
    if (name.is_string() && name.get_ref<const std::string&>() == key) return text.substr(value_start, i - value_start);
    member_skip_space(text, i);
    if (i < text.size() && text[i] == ',') ++i;
  }
}

// The template's body is in this file alone, so each J used elsewhere needs an instantiation here.
template StrictJsonResult<nlohmann::json> parse_json_strict<nlohmann::json>(std::string_view, const StrictJsonOptions&);
template StrictJsonResult<nlohmann::ordered_json> parse_json_strict<nlohmann::ordered_json>(std::string_view,
                                                                                           const StrictJsonOptions&);

}  // namespace qm
