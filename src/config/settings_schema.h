#pragma once
// The JSON Schema (draft-07) written beside "quillmere.json" so that editors can
// check the file. The text is fixed and must stay byte-stable: an unchanged file
// is never rewritten.
#include <filesystem>
#include <string_view>

namespace qm::config {

inline constexpr const char* kSchemaFileName = "quillmere.schema.json";

// The built-in schema: two-space indentation, ending with a line feed.
std::string_view settings_schema_text();

enum class SchemaWrite { Unchanged, Written, Failed };

// Creates the folder if needed and writes "quillmere.schema.json" into it unless
// the file already holds the built-in text byte for byte.
SchemaWrite write_schema_file(const std::filesystem::path& dir);

}  // namespace qm::config
