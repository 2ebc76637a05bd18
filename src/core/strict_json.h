#pragma once
// The one strict JSON reader for records, stores, manifests and wire bodies.
// Stricter than the library's own parse, which keeps the last of two equal
// keys silently:
//   - a key given twice in one object refuses the whole text (unless asked
//     to keep the last);
//   - nesting deeper than the caller's limit refuses it (objects and arrays
//     count one level each; a scalar at the top is depth 0);
//   - a leading UTF-8 byte-order mark is refused when asked (else skipped);
//   - 1 and 1.0 stay apart (an integer and a floating-point number);
//   - anything after the value but white space, invalid UTF-8 and the usual
//     syntax errors are refused.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm {

struct StrictJsonOptions {
  size_t max_depth = 128;
  bool refuse_bom = false;
  // Reads the first value and ignores whatever text follows it (a value
  // embedded in a program's output).
  bool allow_trailing = false;
  // A key given twice keeps its last value instead of refusing the text, for
  // files whose format has always read that way (users' settings, other
  // programs' files); the depth limit still holds.
  bool keep_last_duplicate = false;
};

struct StrictJsonError {
  enum class Kind { Syntax, DuplicateKey, TooDeep, ByteOrderMark };
  Kind kind = Kind::Syntax;
  // "duplicate field `name`", "recursion limit exceeded",
  // "a byte-order mark is not allowed", or the parser's "parse error at line …".
  std::string message;
  // Where reading stopped, from the top: object keys and array indices (as
  // decimal text). For a duplicate key its last element is that key.
  std::vector<std::string> path;
  // How many bytes of the text were read when it was refused.
  size_t position = 0;
};

template <class J>
using StrictJsonResult = std::expected<J, StrictJsonError>;

// J is nlohmann::json (keys in byte order) or nlohmann::ordered_json (keys in
// the text's order).
template <class J>
StrictJsonResult<J> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

extern template StrictJsonResult<nlohmann::json> parse_json_strict<nlohmann::json>(std::string_view,
                                                                                   const StrictJsonOptions&);
extern template StrictJsonResult<nlohmann::ordered_json> parse_json_strict<nlohmann::ordered_json>(
    std::string_view, const StrictJsonOptions&);

// The text of a member of the object at the top of `text`, exactly as
// written (a number keeps every digit: the reader turns an integer beyond 64
// bits into a floating-point one). Nothing when the text is not an object, or
// has no such member. Keys are compared after their escapes are read.
std::optional<std::string_view> top_level_member_text(std::string_view text, std::string_view key);

}  // namespace qm
