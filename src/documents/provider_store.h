#pragma once
// The provider store: the folder "document-providers" of the application-data
// folder, with one folder per installed provider (named by its id), the
// approval list "approved.json" that binds each id to the fingerprint of the
// reviewed files, and the origin salt ".origin-salt".
//
// Only folders named by an approval entry count as installed. The listing
// reads and hashes every installed file, so it is built once and served from a
// cache until the approval list is next written in this process.
//
// Locks: the store lock (every read-change-write of "approved.json" and
// ".bundled-removed.json", and the swap of an installed folder) is taken
// before the cache lock, never after it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "documents/provider_folder.h"
#include "documents/provider_manifest.h"
#include "framework/json_fwd.h"

namespace qm::documents {

namespace fs = std::filesystem;

struct ApprovedProvider {
  std::string id;
  std::string approval_hash;
};

struct ProviderPackage {
  ProviderManifest manifest;
  std::vector<ProviderFile> files;  // sorted by path
  std::string fingerprint;
};

// One file of a working installed provider, as it was when the listing was built
// (and verified against the approval hash then).
struct InstalledFile {
  std::string path;
  std::string sha256;  // 64 lower-case hex digits of the content
  uint64_t size = 0;
};

struct InstalledProvider {
  std::string id;
  std::optional<ProviderManifest> manifest;  // exactly one of manifest and error
  std::optional<std::string> error;
  std::vector<InstalledFile> files;  // empty when listed with an error
};

// {"id", "manifest" (or null), "error" (or null)}
fw::json to_json(const InstalledProvider& provider);

// The documents folder, resolved (and its salt loaded or made) once per process.
// The first resolution also removes what a crashed run left behind.
Result<fs::path> documents_dir();
// The held documents folder, or nothing before the first successful resolution.
std::optional<fs::path> held_documents_dir();
// The held origin salt (32 hex digits), empty before the first resolution. A
// secret of the installation: never log it or send it to the page.
std::string origin_salt();

// Removes the ".staging-", ".old-" and ".bundled-" folders and the "*.json.tmp"
// files that an interrupted installation left in the documents folder.
void remove_crashed_run_leftovers(const fs::path& documents_dir);

Result<ProviderPackage> load_provider_package(const fs::path& folder);

std::vector<ApprovedProvider> read_approved_providers(const fs::path& documents_dir);
// Replaces "approved.json" (and empties the cache). The caller holds the store lock.
Status write_approved_providers(const fs::path& documents_dir, const std::vector<ApprovedProvider>& providers);
void remove_provider_entry(std::vector<ApprovedProvider>& providers, std::string_view id);

void clear_provider_cache();
std::vector<InstalledProvider> list_installed_providers(const fs::path& documents_dir);
// How a lookup below may use the listing: with `only_if_cached`, a listing that
// is not cached is not built (that reads and hashes every installed file);
// `listing_cold` is then set and nothing comes back.
struct ListingLookup {
  bool only_if_cached = false;
  bool listing_cold = false;
};
std::optional<ProviderManifest> find_installed_provider(const fs::path& documents_dir, std::string_view id,
                                                        ListingLookup* lookup = nullptr);
// Read from "approved.json" itself, not from the cache.
std::optional<std::string> approved_hash_for(const fs::path& documents_dir, std::string_view id);
// The recorded file of the first working installed provider with the id, from the cached listing.
std::optional<InstalledFile> installed_provider_file(const fs::path& documents_dir, std::string_view id,
                                                     std::string_view path, ListingLookup* lookup = nullptr);

Status remove_installed_provider(const fs::path& documents_dir, std::string_view id);

// Serialises changes of the store's files (see the note above).
std::unique_lock<std::mutex> lock_provider_store();

// A provider id that may name a folder of the store.
bool is_store_folder_name(std::string_view id);

// Creates the documents folder (mode 0700) with missing parents; the system's text on failure.
Status make_documents_folder(const fs::path& documents_dir);

// Reads a small file of the store without following a link; nothing when it
// is missing, unreadable or larger than the cap.
std::optional<std::string> read_store_file(const fs::path& path, size_t cap);

}  // namespace qm::documents
