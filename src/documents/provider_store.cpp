/*
 * Keeps the installed document providers on disk and answers questions about them from memory. The
 * approval list is the starting point: each entry leads to a folder whose files are fingerprinted,
 * compared with the approved hash and turned into a listing entry holding either a manifest or an
 * error. Lookups go through with_listing, which builds that listing on first need under the cache
 * lock, and writing the approval list empties it again. The folder path and salt are separate
 * state, settled by documents_dir; the functions that take `dir` do not resolve it themselves.
 */
#include "documents/provider_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/strict_json.h"
#include "core/uuid.h"
#include "framework/json.h"
#include "platform/fs_at.h"
#include "platform/private_files.h"

namespace qm::documents {
using fw::sorted_json;

namespace {

constexpr const char* kChangedAfterApproval = "The installed files changed after approval. Reinstall the provider.";
constexpr size_t kMaxListFileBytes = 4 * 1024 * 1024;

struct HeldFolder {
  std::mutex mutex;  // also serialises the first resolution, so one process makes one salt
  std::optional<fs::path> dir;
  std::string salt;
};
HeldFolder& held() {
  static auto* h = new HeldFolder();  // never destroyed: gateway threads may ask during exit
  return *h;
}

// `dir` names the folder that `list` was built from. An unset `dir` means nothing is cached, so an
// empty `list` with `dir` set is a valid result: no providers are approved.
struct ProviderCache {
  std::mutex mutex;
  std::optional<fs::path> dir;
  std::vector<InstalledProvider> list;
};
ProviderCache& cache() {
  static auto* c = new ProviderCache();
  return *c;
}

std::mutex& store_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

bool is_salt(std::string_view text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A UUID in text form has 36 characters; without its 4 hyphens, 32 hex digits remain, the length
// is_salt demands.
std::string new_salt() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

// A provider that fails to load still gets a listing entry, with the reason in `error`, so one bad
// folder does not hide the others.
InstalledProvider installed_from(const fs::path& dir, const ApprovedProvider& entry) {
  InstalledProvider out;
  out.id = entry.id;
  auto package = load_provider_package(dir / entry.id);
  if (!package) {
    out.error = package.error().message;
    return out;
  }
  // The hash ties the files to what was approved; the id comparison also rejects a folder whose
  // manifest claims another id than its entry.
  if (package->fingerprint != entry.approval_hash || package->manifest.id != entry.id) {
    out.error = kChangedAfterApproval;
    return out;
  }
  // Only path, hash and size are kept. The file contents go away with `package`, so the cache does
  // not hold them.
  for (const auto& f : package->files) out.files.push_back({f.path, sha256_hex(f.bytes), f.bytes.size()});
  out.manifest = std::move(package->manifest);
  return out;
}

}  // namespace

fw::json to_json(const InstalledProvider& provider) {
  return {{"id", provider.id},
          {"manifest", provider.manifest ? serialize_provider_manifest(*provider.manifest) : fw::json(nullptr)},
          {"error", provider.error ? fw::json(*provider.error) : fw::json(nullptr)}};
}

// The lock lasts as long as the returned object, so the caller must keep it in a variable. The
// mutex is not recursive: taking it again on the same thread, for instance by calling
// remove_installed_provider while holding it, would deadlock.
std::unique_lock<std::mutex> lock_provider_store() { return std::unique_lock(store_mutex()); }

bool is_store_folder_name(std::string_view id) {
  return is_safe_name_segment(id) && id.find('/') == std::string_view::npos;
}

std::optional<std::string> read_store_file(const fs::path& path, size_t cap) {
  auto fd = platform::open_regular_no_follow(path);
  if (!fd) return std::nullopt;
  // Asking for one byte more than the cap tells a full file from an oversized one: with a cap of
  // 64, a 64-byte file passes and a longer one yields 65 bytes and is refused.
  auto bytes = platform::read_up_to(fd->get(), cap + 1);
  if (!bytes || bytes->size() > cap) return std::nullopt;
  return std::move(*bytes);
}

Status make_documents_folder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(os_error_sentence(ec.value()));
  }
  // Creating first and examining EEXIST afterwards leaves no gap between a check and the creation.
  // Mode 0700 is requested only for a new folder; one that exists keeps its mode, and anything
  // there that is not a directory is an error.
  if (auto made = platform::mkdir_at(AT_FDCWD, dir.native(), 0700); !made) {
    if (made.error().errno_value != EEXIST) return fail(made.error().os_text());
    auto st = platform::stat_at(AT_FDCWD, dir.native(), true);
    if (!st) return fail(st.error().os_text());
    if (!S_ISDIR(st->st_mode)) return fail(os_error_sentence(ENOTDIR));
  }
  return {};
}

Result<fs::path> documents_dir() {
  HeldFolder& h = held();
  std::lock_guard lock(h.mutex);
  if (h.dir) return *h.dir;
  auto base = app_data_dir();
  if (!base) return fail("could not find the application-data folder: none of APPDATA, XDG_CONFIG_HOME or HOME is set");
  fs::path dir = *base / "document-providers";
  // The stored text must be exactly 32 hex digits. A trailing newline makes it 33 characters,
  // which fits the cap but fails is_salt, so a new salt replaces it.
  auto stored = read_store_file(dir / ".origin-salt", 64);
  std::string salt;
  if (stored && is_salt(*stored)) {
    salt = std::move(*stored);
  } else {
    // Failures are ignored: the new salt serves this run all the same.
    salt = new_salt();
    (void)ensure_app_data_dir();  // private (0700), like every other area's use of it
    if (make_documents_folder(dir))
      (void)atomic_write_file(dir / ".origin-salt", salt,
                              {.temp_pattern = ".origin-salt.{uuid}.tmp", .force_mode = 0600});
  }
  // This runs before `dir` is handed to any caller of this process, so it cannot delete a staging
  // folder that such a caller has just made.
  remove_crashed_run_leftovers(dir);
  h.salt = std::move(salt);
  // Setting `dir` marks the resolution as done. The early failure above leaves it unset, so a
  // later call tries again.
  h.dir = dir;
  return dir;
}

std::optional<fs::path> held_documents_dir() {
  std::lock_guard lock(held().mutex);
  return held().dir;
}

std::string origin_salt() {
  std::lock_guard lock(held().mutex);
  return held().salt;
}

void remove_crashed_run_leftovers(const fs::path& dir) {
  auto fd = platform::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  // Names are collected before anything is removed, because deleting entries while a directory is
  // being read can disturb the iteration. If reading fails midway, the names gathered so far are
  // still handled.
  std::vector<std::string> names;
  platform::DirReader reader(fd->get());
  platform::DirEntry entry;
  while (true) {
    auto more = reader.next(entry);
    if (!more || !*more) break;
    names.emplace_back(entry.name);
  }
  // ".bundled-removed.json" shares the prefix: only the prefix and 32 hex digits name a transient folder.
  auto transient = [](std::string_view name, std::string_view prefix) {
    // For ".old-" the full name must have 5 + 32 = 37 characters.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 32) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  for (const auto& name : names) {
    bool transient_folder =
        transient(name, ".staging-") || transient(name, ".old-") || transient(name, ".bundled-");
    // Only our own temporary names: a provider id may end in ".json.tmp" too.
    bool temp_file = name.ends_with(".tmp") && (name.starts_with(".") || name.starts_with("approved.json."));
    if (transient_folder || temp_file) (void)platform::remove_tree_at(fd->get(), name);
  }
}

Result<ProviderPackage> load_provider_package(const fs::path& folder) {
  // The manifest is parsed from the same bytes that were fingerprinted, not read from disk again,
  // so the fingerprint covers exactly what was parsed.
  auto contents = TRY(fingerprint_provider_folder(folder));
  auto has_file = [&](std::string_view path) {
    return std::any_of(contents.files.begin(), contents.files.end(),
                       [&](const ProviderFile& f) { return f.path == path; });
  };
  auto manifest_file = std::find_if(contents.files.begin(), contents.files.end(),
                                    [](const ProviderFile& f) { return f.path == kManifestFileName; });
  if (manifest_file == contents.files.end()) return fail("This folder has no quillmere-provider.json.");
  auto manifest = TRY(read_provider_manifest(manifest_file->bytes));
  if (!has_file(manifest.entry)) return fail("The entry page \"" + manifest.entry + "\" is missing.");
  for (const auto& type : manifest.file_types)
    if (type.template_path && !has_file(*type.template_path))
      return fail("The template \"" + *type.template_path + "\" is missing.");
  return ProviderPackage{std::move(manifest), std::move(contents.files), std::move(contents.fingerprint)};
}

// A missing, oversized or malformed list reads as empty, and a malformed entry is skipped without
// affecting its neighbours. File order and duplicate ids are kept.
std::vector<ApprovedProvider> read_approved_providers(const fs::path& dir) {
  std::vector<ApprovedProvider> out;
  auto text = read_store_file(dir / "approved.json", kMaxListFileBytes);
  if (!text) return out;
  auto parsed = parse_json_strict<sorted_json>(*text);
  if (!parsed || !parsed->is_object()) return out;
  auto providers = parsed->find("providers");
  if (providers == parsed->end() || !providers->is_array()) return out;
  for (const auto& element : *providers) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    auto hash = element.find("approvalHash");
    if (id == element.end() || hash == element.end() || !id->is_string() || !hash->is_string()) continue;
    // The id is later appended to `dir` as a folder name, so one that is not a single safe segment
    // is dropped here.
    if (!is_store_folder_name(id->get_ref<const std::string&>())) continue;
    out.push_back({id->get<std::string>(), hash->get<std::string>()});
  }
  return out;
}

Status write_approved_providers(const fs::path& dir, const std::vector<ApprovedProvider>& providers) {
  clear_provider_cache();
  sorted_json list = sorted_json::array();
  for (const auto& p : providers) list.push_back({{"approvalHash", p.approval_hash}, {"id", p.id}});
  std::string text = sorted_json{{"providers", std::move(list)}}.dump(2);
  Status made = make_documents_folder(dir);
  if (!made) return made;
  Status written = atomic_write_file(dir / "approved.json", text, {.temp_pattern = "approved.json.tmp"});
  // The cache lock is not held during the write, so a lookup may have rebuilt the listing from the
  // old file since the first clear. This second clear discards it, and it also runs when the write
  // failed.
  clear_provider_cache();
  if (!written) return fail(written.error().os_text());
  return {};
}

// Removes every entry with the id, duplicates included; an unknown id leaves the list unchanged.
void remove_provider_entry(std::vector<ApprovedProvider>& providers, std::string_view id) {
  std::erase_if(providers, [&](const ApprovedProvider& p) { return p.id == id; });
}

void clear_provider_cache() {
  std::lock_guard lock(cache().mutex);
  cache().dir.reset();
  cache().list.clear();
}

namespace {

// Runs `use` on the cached listing, built first when it is not cached, unless
// the lookup asks for the cache only. The lock is held throughout, so nothing
// is copied that the caller does not keep.
template <class Use>
auto with_listing(const fs::path& dir, ListingLookup* lookup, Use&& use) -> decltype(use(cache().list)) {
  ProviderCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.dir || *c.dir != dir) {
    if (lookup && lookup->only_if_cached) {
      // The flag separates "not cached" from "not found", since both return an empty result. It is
      // never reset here, so a reused lookup keeps the earlier value.
      lookup->listing_cold = true;
      return {};
    }
    // The listing is built in a local first, so an exception during the build leaves the cache as
    // it was. Only one folder is cached at a time: asking for another replaces it.
    std::vector<InstalledProvider> list;
    for (const auto& entry : read_approved_providers(dir)) list.push_back(installed_from(dir, entry));
    c.dir = dir;
    c.list = std::move(list);
  }
  return use(c.list);
}

}  // namespace

std::vector<InstalledProvider> list_installed_providers(const fs::path& dir) {
  return with_listing(dir, nullptr, [](const std::vector<InstalledProvider>& list) { return list; });
}

std::optional<ProviderManifest> find_installed_provider(const fs::path& dir, std::string_view id,
                                                        ListingLookup* lookup) {
  return with_listing(dir, lookup, [&](const std::vector<InstalledProvider>& list) -> std::optional<ProviderManifest> {
    for (const auto& p : list)
      if (p.id == id && p.manifest) return p.manifest;
    return std::nullopt;
  });
}

// Returns the hash even when the folder no longer matches it, because no files are examined.
std::optional<std::string> approved_hash_for(const fs::path& dir, std::string_view id) {
  for (auto& p : read_approved_providers(dir))
    if (p.id == id) return std::move(p.approval_hash);
  return std::nullopt;
}

std::optional<InstalledFile> installed_provider_file(const fs::path& dir, std::string_view id, std::string_view path,
                                                     ListingLookup* lookup) {
  return with_listing(dir, lookup, [&](const std::vector<InstalledProvider>& list) -> std::optional<InstalledFile> {
    for (const auto& p : list) {
      if (p.id != id || !p.manifest) continue;
      for (const auto& f : p.files)
        if (f.path == path) return f;
      // The search ends at the first working provider with the id, even if it lacks the path; a
      // later duplicate is not consulted.
      return std::nullopt;
    }
    return std::nullopt;
  });
}

Status remove_installed_provider(const fs::path& dir, std::string_view id) {
  auto lock = lock_provider_store();
  auto providers = read_approved_providers(dir);
  size_t before = providers.size();
  remove_provider_entry(providers, id);
  if (providers.size() == before) return fail("That provider is not installed.");
  // The list is written before the folder is deleted. If the write fails, the provider stays
  // installed with its files intact; if the deletion fails, the folder left behind has no entry
  // and no longer counts as installed.
  TRY_STATUS(write_approved_providers(dir, providers));
  if (is_store_folder_name(id)) {
    if (auto fd = platform::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY))
      (void)platform::remove_tree_at(fd->get(), std::string(id));
  }
  return {};
}

}  // namespace qm::documents
