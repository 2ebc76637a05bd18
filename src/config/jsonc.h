#pragma once
// The reader of "quillmere.json": JSON with line and block comments and with
// trailing commas before "}" or "]". Every consumer of the file reads it here,
// so the page, the commands and native consumers agree on what the file means.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::config {

// The top-level object of the text, or one sentence naming "quillmere.json":
//   "quillmere.json has a comment that is never closed."
//   "quillmere.json is not valid JSON: <parser's description with line and column>"
//   "quillmere.json must contain a JSON object."
// A leading byte-order mark is ignored.
Result<fw::json> parse_jsonc(std::string_view text);

// The two text passes before the strict parse, exposed for tests. Strings are
// copied unchanged by both. strip_comments fails only on an unclosed block comment.
Result<std::string> strip_jsonc_comments(std::string_view text);
std::string drop_trailing_commas(std::string_view text);

}  // namespace qm::config
