#pragma once
// The one JSON reader for records, stores, manifests, wire bodies and upstream
// answers. Unlike the library's own parser it refuses a repeated key (which
// would otherwise keep the last value silently), refuses nesting deeper than
// the caller allows (values are copied and written recursively, so a deep
// document could exhaust the stack later), and can refuse a byte-order mark.
// Integers and fractions stay apart: 1 and 1.0 are different values.
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace qm {

struct StrictJsonOptions {
  // The deepest nesting of arrays and objects allowed; the top-level container is depth 1.
  size_t max_depth = 512;
  bool refuse_byte_order_mark = false;
};

// Parses the whole text as one JSON value. The error's message says what was
// wrong and where ("duplicate key \"a\"", "nesting deeper than 512", or the
// parser's own description).
Result<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text, const StrictJsonOptions& options = {});

}  // namespace qm
