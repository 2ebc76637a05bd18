#pragma once
// Provider folders for the documents tests.
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qm::documents::test {

// A manifest for `id` declaring the extension (with a template when given).
std::string manifest_text(const std::string& id, const std::string& extension = "abc",
                          const std::string& template_path = "", uint64_t max_bytes = 0,
                          const std::string& name = "Viewer");

// A provider folder: the manifest and "index.html" (and the template file, 4 bytes, when named).
std::filesystem::path make_provider(const std::filesystem::path& folder, const std::string& id,
                                    const std::string& extension = "abc", const std::string& template_path = "",
                                    uint64_t max_bytes = 0, const std::string& name = "Viewer");

}  // namespace qm::documents::test
