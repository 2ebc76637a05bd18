#pragma once
// The providers that ship inside the program. They are installed into the
// store through the same inspection and installation as a folder the user
// chose, once per process when missing or out of date, unless the user removed
// them (".bundled-removed.json" remembers which).
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "documents/embedded_file.h"
#include "documents/provider_manifest.h"
#include "framework/json_fwd.h"

namespace qm::documents {

struct EmbeddedProvider {
  std::string_view name;  // the install name
  std::span<const EmbeddedFile> files;
};

// The built-in table, in order.
std::span<const EmbeddedProvider> builtin_providers();

struct BundledProvider {
  std::string name;
  ProviderManifest manifest;
  bool installed = false;
};
// {"name", "manifest", "installed"}
fw::json to_json(const BundledProvider& provider);

Result<ProviderManifest> embedded_provider_manifest(std::span<const EmbeddedFile> files);
// The fingerprint of embedded files, as the folder walk would give it for their copy.
std::string embedded_fingerprint(std::span<const EmbeddedFile> files);
bool builtin_provider_is_current(const std::filesystem::path& documents_dir, std::string_view id,
                                 std::span<const EmbeddedFile> files);

std::vector<std::string> read_removed_builtin_ids(const std::filesystem::path& documents_dir);
// Failures are ignored: a removed provider may then come back at the next start.
void update_removed_builtin_ids(const std::filesystem::path& documents_dir, std::string_view id, bool removed);

Result<ProviderManifest> install_bundled_provider(const std::filesystem::path& documents_dir, std::string_view name);

// Installs, once per process, the built-in providers that are missing or out of
// date and not removed by the user; whether it installed any.
bool sync_bundled_providers(const std::filesystem::path& documents_dir);
// Lets the next synchronisation run again (tests only).
void reset_bundled_sync_for_testing();

std::vector<BundledProvider> collect_bundled_providers(const std::filesystem::path& documents_dir);

}  // namespace qm::documents
