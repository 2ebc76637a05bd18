#pragma once
// Inspecting a provider folder for the user's review, and installing exactly
// what was reviewed: the folder is read again and its fingerprint compared with
// the approval hash, copied into a staging folder, and swapped with the
// installed copy in one rename, so the id never lacks a complete folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "documents/provider_folder.h"
#include "documents/provider_manifest.h"
#include "framework/json_fwd.h"

namespace qm::documents {

// Ids reserved for the providers that ship with the program.
inline constexpr std::string_view kBuiltinIdPrefix = "app.quillmere.";

struct ProviderInspection {
  ProviderManifest manifest;
  std::string approval_hash;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::optional<std::string> replaces;  // the version of the working installed provider with the id
};

// {"manifest", "approvalHash", "files", "bytes", "replaces"}
fw::json to_json(const ProviderInspection& inspection);

Result<ProviderInspection> inspect_provider_package(const std::filesystem::path& documents_dir,
                                                    const std::filesystem::path& folder);
// The same, refusing the ids reserved for built-in providers.
Result<ProviderInspection> inspect_user_provider(const std::filesystem::path& documents_dir,
                                                 const std::filesystem::path& folder);

// Installs the folder when its fingerprint is still `approval_hash`; the manifest.
Result<ProviderManifest> install_provider_package(const std::filesystem::path& documents_dir,
                                                  const std::filesystem::path& folder,
                                                  const std::string& approval_hash);

// What the page's install command does: inspect (reserved ids refused), compare, install.
Result<ProviderManifest> install_user_provider(const std::filesystem::path& documents_dir,
                                               const std::filesystem::path& folder, const std::string& approval_hash);

// Writes every file below `target` (created when missing), never through a link.
Status write_provider_files(const std::vector<ProviderFile>& files, const std::filesystem::path& target);
// The same for files whose bytes live elsewhere (the built-in providers' constant data).
struct ProviderFileView {
  std::string_view path;
  std::string_view bytes;
};
Status write_provider_file_views(const std::vector<ProviderFileView>& files, const std::filesystem::path& target);

// ".<prefix>" + 32 lower-case hex digits of a fresh random UUID.
std::string transient_name(std::string_view prefix);

}  // namespace qm::documents
