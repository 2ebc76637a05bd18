#pragma once
// Files from provider templates: a new file of a kind that a document provider
// handles starts as a copy of that provider's blank template, not empty.
// Executable and script types are never created this way.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::documents {

struct TemplateFile {
  std::string bytes;          // the template's content
  std::string provider_name;  // the chosen provider's display name
  std::string provider_id;    // and its id
};

// The template for a new file with this extension (leading dots and case
// ignored), or one English sentence. Blocking file work: call it on a worker
// thread. Installs the built-in providers first when this process has not yet.
Result<TemplateFile> create_file_from_template(std::string_view extension);

// The steps after the application handle and the documents folder are known;
// `providers_installed` runs when the built-in synchronisation installed one.
Result<TemplateFile> template_from_store(const std::filesystem::path& documents_dir, std::string_view extension,
                                         const std::function<void()>& providers_installed);

// Extensions agents may never create.
bool is_blocked_template_extension(std::string_view normalised);

}  // namespace qm::documents
