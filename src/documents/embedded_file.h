#pragma once
// One file of a provider carried in the program's constant data (uncompressed).
#include <span>
#include <string_view>

namespace qm::documents {

struct EmbeddedFile {
  std::string_view path;  // relative, "/" between segments
  std::string_view content;
};

// The spreadsheet editor's files, in the order they were given to the build (generated).
std::span<const EmbeddedFile> spreadsheet_provider_files();
// The frame page, relay, guard and SDK of the document server (generated).
std::span<const EmbeddedFile> document_web_files();

}  // namespace qm::documents
