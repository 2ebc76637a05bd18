/*
 * Hands the settings text out and takes a replacement in; a failure at any step ends the command
 * with that error.
 */
#include "config/config_commands.h"

#include <nlohmann/json.hpp>

#include "config/jsonc.h"
#include "config/settings_file.h"
#include "core/unicode_text.h"

namespace qm::config {
using fw::json;

Result<json> config_read() {
  fs::path path = TRY(settings_file_path());
  auto text = TRY(read_settings_file(path));
  json answer = json::object();
  answer["path"] = to_lossy_utf8(path.string());
  // An empty file gives ""; only a missing one gives null.
  answer["text"] = text ? json(std::move(*text)) : json(nullptr);
  return answer;
}

Result<json> config_write(std::string_view text) {
  if (text.size() > kSettingsSizeLimit) return fail("quillmere.json is larger than 1 MiB.");
  // Only the verdict counts; the parsed value is dropped.
  TRY(parse_jsonc(text));
  fs::path path = TRY(settings_file_path());
  TRY_STATUS(write_settings_file(path, text));
  return json(nullptr);
}

}  // namespace qm::config
