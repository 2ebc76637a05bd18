#pragma once
// The plug-in catalogue: the fixed rows the program knows, shipped as two JSON
// texts (remote services, then local applications) and parsed once.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

using CatalogueRow = std::shared_ptr<const PluginSpec>;

// Strict: a row holds only the known members, the required ones present and
// typed; a key given twice or any other "auth" refuses the whole text.
Result<std::vector<CatalogueRow>> parse_catalogue_text(std::string_view text);

// Parsed on first use (concurrent first users wait for one parse); an
// unreadable text leaves the catalogue empty for the process, logged once.
const std::vector<CatalogueRow>& load_plugin_catalogue();
// First row with the id (byte for byte), or null.
CatalogueRow find_catalogue_plugin(std::string_view id);
// For each id in order its row; unknown ids are skipped, duplicates kept.
std::vector<CatalogueRow> catalogue_rows(const std::vector<std::string>& ids);

// The end-to-end driver's manifest rows replace the shipped texts. Only
// before the first use.
void replace_catalogue_for_tests(std::vector<CatalogueRow> rows);

}  // namespace qm::plugins
