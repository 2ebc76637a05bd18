#pragma once
// The page's two settings commands: the whole text of "quillmere.json" out, and
// a whole new text in. Both run on the blocking pool.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::config {

// ConfigFile {"path": <full path>, "text": <file text, or null when missing>}.
Result<fw::json> config_read();

// Checks the text (size limit, then the JSON-with-comments reader) before any
// file is opened, then replaces the file with it unchanged. Answers null.
Result<fw::json> config_write(std::string_view text);

}  // namespace qm::config
