/*
 * Compares the providers built into the program with the store in the documents folder and
 * installs those that are missing or differ. The sync reads each id from the embedded manifest,
 * passes over removed ids and current copies, and sends the rest through the normal inspect and
 * install steps. A successful install also takes the id off the removed list, which is kept in a
 * small JSON file. A flag under a mutex stops a second sync in the same process.
 */
#include "documents/builtin_providers.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "core/atomic_file.h"
#include "core/sha256.h"
#include "core/strict_json.h"
#include "documents/provider_folder.h"
#include "documents/provider_install.h"
#include "documents/provider_store.h"
#include "framework/json.h"
#include "platform/fs_at.h"

namespace qm::documents {
using fw::sorted_json;

namespace {

struct SyncState {
  std::mutex mutex;
  bool done = false;
};
SyncState& sync_state() {
  static auto* s = new SyncState();
  return *s;
}

const EmbeddedProvider* find_builtin(std::string_view name) {
  for (const auto& p : builtin_providers())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

std::span<const EmbeddedProvider> builtin_providers() {
  static const EmbeddedProvider kTable[] = {{"spreadsheet", spreadsheet_provider_files()}};
  return kTable;
}

fw::json to_json(const BundledProvider& p) {
  return {{"name", p.name}, {"manifest", serialize_provider_manifest(p.manifest)}, {"installed", p.installed}};
}

Result<ProviderManifest> embedded_provider_manifest(std::span<const EmbeddedFile> files) {
  for (const auto& f : files)
    if (f.path == kManifestFileName) return read_provider_manifest(f.content);
  return fail("The bundled provider has no manifest.");
}

std::string embedded_fingerprint(std::span<const EmbeddedFile> files) {
  std::vector<ProviderFile> copies;
  copies.reserve(files.size());
  for (const auto& f : files) copies.push_back({std::string(f.path), std::string(f.content)});
  // Sorting first keeps the order of the embedded table from changing the fingerprint.
  sort_provider_files(copies);
  return provider_files_digest(copies);
}

bool builtin_provider_is_current(const std::filesystem::path& dir, std::string_view id,
                                 std::span<const EmbeddedFile> files) {
  // An approval record alone is not enough: the provider must also be found in the store, or it
  // counts as missing and is installed again.
  if (!find_installed_provider(dir, id)) return false;
  auto approved = approved_hash_for(dir, id);
  return approved && *approved == embedded_fingerprint(files);
}

std::vector<std::string> read_removed_builtin_ids(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto text = read_store_file(dir / ".bundled-removed.json", 1024 * 1024);
  if (!text) return out;
  auto parsed = parse_json_strict<sorted_json>(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& element : *parsed) {
    // One element that is not a string discards the whole list, so ["a", 5] reads as empty, just
    // like a missing file or a value that is not an array.
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

void update_removed_builtin_ids(const std::filesystem::path& dir, std::string_view id, bool removed) {
  // Held over the read, the edit and the write, so that two updates at once cannot lose each
  // other's ids.
  auto lock = lock_provider_store();
  auto ids = read_removed_builtin_ids(dir);
  // Erasing before appending keeps an id in the list at most once: ["a", "b"] with "a" removed
  // becomes ["b", "a"], and with removed = false it becomes ["b"].
  std::erase(ids, std::string(id));
  if (removed) ids.emplace_back(id);
  (void)make_documents_folder(dir);
  (void)atomic_write_file(dir / ".bundled-removed.json", sorted_json(ids).dump(),
                          {.temp_pattern = ".bundled-removed.json.tmp"});
}

Result<ProviderManifest> install_bundled_provider(const std::filesystem::path& dir, std::string_view name) {
  const EmbeddedProvider* provider = find_builtin(name);
  if (!provider) return fail("No bundled document provider named " + std::string(name) + ".");
  std::string temp = transient_name("bundled-");
  // The steps run inside a lambda so that an early return from a TRY still reaches the deletion of
  // the temporary folder below.
  auto result = [&]() -> Result<ProviderManifest> {
    std::vector<ProviderFileView> views;
    for (const auto& f : provider->files) views.push_back({f.path, f.content});
    TRY_STATUS(write_provider_file_views(views, dir / temp));
    auto inspection = TRY(inspect_provider_package(dir, dir / temp));
    // The hash that the inspection of this same folder returned is passed straight on as the
    // approval; the user is not asked here.
    auto manifest = TRY(install_provider_package(dir, dir / temp, inspection.approval_hash));
    update_removed_builtin_ids(dir, manifest.id, false);
    return manifest;
  }();
  if (auto fd = platform::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY))
    (void)platform::remove_tree_at(fd->get(), temp);
  return result;
}

bool sync_bundled_providers(const std::filesystem::path& dir) {
  SyncState& s = sync_state();
  // Held through the installs, so a second caller waits until the first sync has ended and then
  // gets false.
  std::lock_guard lock(s.mutex);
  if (s.done) return false;
  s.done = true;  // tried once per process, also when it fails
  auto removed = read_removed_builtin_ids(dir);
  bool installed = false;
  for (const auto& p : builtin_providers()) {
    auto manifest = embedded_provider_manifest(p.files);
    // An unreadable manifest skips this provider only; the others are still tried.
    if (!manifest) continue;
    if (std::find(removed.begin(), removed.end(), manifest->id) != removed.end()) continue;
    if (builtin_provider_is_current(dir, manifest->id, p.files)) continue;
    if (install_bundled_provider(dir, p.name)) installed = true;
  }
  return installed;
}

void reset_bundled_sync_for_testing() {
  std::lock_guard lock(sync_state().mutex);
  sync_state().done = false;
}

std::vector<BundledProvider> collect_bundled_providers(const std::filesystem::path& dir) {
  std::vector<BundledProvider> out;
  for (const auto& p : builtin_providers()) {
    auto manifest = embedded_provider_manifest(p.files);
    if (!manifest) continue;
    // Means current, not merely present: a copy whose approved hash differs from the embedded one
    // reports false. It must be computed before the next line moves the manifest away.
    bool installed = builtin_provider_is_current(dir, manifest->id, p.files);
    out.push_back({std::string(p.name), std::move(*manifest), installed});
  }
  return out;
}

}  // namespace qm::documents
