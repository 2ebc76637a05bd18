#pragma once
// A document provider's manifest ("quillmere-provider.json"): its rules, limits
// and messages, and the JSON form in which the page sees it.
//
// Validation reports only the first rule broken, as one English sentence, and
// visits object members in ascending byte order of their names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::documents {

inline constexpr const char* kManifestFileName = "quillmere-provider.json";
inline constexpr const char* kProviderProtocol = "quillmere.document-provider/1";
inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr uint64_t kMaxProviderBytes = 33554432;  // per document, template and provider folder
inline constexpr uint64_t kDefaultMaxBytes = 16777216;

struct ProviderFileType {
  std::string label;
  std::vector<std::string> extensions;  // normalised: no dot, lower case
  std::vector<std::string> mime_types;  // lower case
  std::optional<std::string> template_path;
};

struct ProviderOperation {
  std::string name;
  std::string description;
  fw::sorted_json input_schema;  // an object whose "type" is "object", at most 8 KiB compact
};

struct ProviderManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::string entry;
  std::vector<ProviderFileType> file_types;
  std::vector<std::string> capabilities;  // ["view"] or ["view", "edit"]
  uint64_t max_bytes = kDefaultMaxBytes;
  std::vector<ProviderOperation> operations;
};

// Reads the raw bytes of "quillmere-provider.json".
Result<ProviderManifest> read_provider_manifest(std::string_view bytes);

// May the text be one segment of a provider-relative path? (Slashes are split
// off by the caller; an empty piece fails.)
bool is_safe_name_segment(std::string_view segment);

// Every piece of `path` split on "/" is a safe segment, and it does not begin with "/".
bool is_safe_relative_path(std::string_view path);

// The manifest's JSON form: id, name, version, description (or null), entry,
// fileTypes, capabilities, maxBytes, operations.
fw::json serialize_provider_manifest(const ProviderManifest& manifest);

// Extensions that stay with the built-in text editor.
bool is_text_extension(std::string_view normalised);

// Number of Unicode scalar values in valid UTF-8 text.
size_t count_scalar_values(std::string_view text);

}  // namespace qm::documents
