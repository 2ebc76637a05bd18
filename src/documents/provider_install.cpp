/*
 * Inspects a provider folder and installs it once its fingerprint matches the approved hash. An
 * install loads the package into memory, compares it, writes it to a staging folder, then takes
 * the store lock to put it in place and update the approval list. The bytes written are the bytes
 * that were compared, because the source folder is not read again after the comparison. Staging
 * lies inside the documents folder because a rename cannot cross file systems. Failures once
 * staging has begun remove it again before returning.
 */
#include "documents/provider_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/uuid.h"
#include "documents/provider_store.h"
#include "framework/json.h"
#include "platform/fd_io.h"
#include "platform/fs_at.h"

namespace qm::documents {
namespace {

constexpr const char* kChangedAfterReview = "The provider changed after it was reviewed. Review it again.";

Result<UniqueFd> open_documents_folder(const std::filesystem::path& dir) {
  auto fd = platform::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error().os_text());
  return fd;
}

// Opens (creating as needed) the parent folders of a relative path below `root`.
Result<UniqueFd> open_parent_folders(int root, std::string_view path, std::string& leaf) {
  // For "a/b/c.html" this makes and opens "a", then "b" inside it, and leaves "c.html" in leaf.
  // Each step starts from the folder just opened, so the path is not looked up again from the top.
  UniqueFd current;
  int at = root;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    std::string name(path.substr(start, slash - start));
    // EEXIST is expected, as an earlier file may have created the folder. If the name belongs to
    // something other than a folder, the open below fails.
    if (auto made = platform::mkdir_at(at, name, 0755); !made && made.error().errno_value != EEXIST)
      return fail(made.error().os_text());
    auto next = platform::open_dir_at(at, name);
    if (!next) return fail(next.error().os_text());
    current = std::move(*next);
    at = current.get();
    start = slash + 1;
  }
  leaf = std::string(path.substr(start));
  // The path has no slash, so the parent is root itself. Opening "." gives the caller a descriptor
  // of its own.
  if (!current.valid()) {
    auto again = platform::open_at(root, ".", O_RDONLY | O_DIRECTORY);
    if (!again) return fail(again.error().os_text());
    current = std::move(*again);
  }
  return current;
}

}  // namespace

// The leading dot keeps the name apart from provider ids, which cannot begin with one. A UUID has
// 36 characters, and dropping its 4 hyphens leaves 32.
std::string transient_name(std::string_view prefix) {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return "." + std::string(prefix) + id;
}

fw::json to_json(const ProviderInspection& i) {
  return {{"manifest", serialize_provider_manifest(i.manifest)},
          {"approvalHash", i.approval_hash},
          {"files", i.files},
          {"bytes", i.bytes},
          {"replaces", i.replaces ? fw::json(*i.replaces) : fw::json(nullptr)}};
}

Result<ProviderInspection> inspect_provider_package(const std::filesystem::path& dir,
                                                    const std::filesystem::path& folder) {
  auto package = TRY(load_provider_package(folder));
  ProviderInspection out;
  for (const auto& p : list_installed_providers(dir)) {
    if (p.id != package.manifest.id) continue;
    // An installed copy without a manifest still matches the id, but leaves `replaces` empty
    // because there is no version to show.
    if (p.manifest) out.replaces = p.manifest->version;
    break;
  }
  out.files = package.files.size();
  for (const auto& f : package.files) out.bytes += f.bytes.size();
  // The moves come last, since the id comparison and the counts above still read from package.
  out.approval_hash = std::move(package.fingerprint);
  out.manifest = std::move(package.manifest);
  return out;
}

Result<ProviderInspection> inspect_user_provider(const std::filesystem::path& dir, const std::filesystem::path& folder) {
  auto inspection = TRY(inspect_provider_package(dir, folder));
  // The reserved prefix is checked here and not in inspect_provider_package, which therefore
  // accepts built-in ids.
  if (inspection.manifest.id.starts_with(kBuiltinIdPrefix))
    return fail("\"" + inspection.manifest.id + "\" is reserved for providers included with Quillmere.");
  return inspection;
}

// Stops at the first failure and leaves the files written so far, so the caller has to remove the
// target, as install_provider_package does with its staging folder.
Status write_provider_file_views(const std::vector<ProviderFileView>& files, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return fail(os_error_sentence(ec.value()));
  auto root = platform::open_at(AT_FDCWD, target.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root) return fail(root.error().os_text());
  for (const auto& file : files) {
    std::string path(file.path);
    // Checked before anything is opened for this file, so a path with ".." or a leading slash
    // cannot lead out of target.
    if (!is_safe_relative_path(path)) return fail(path + ": " + os_error_sentence(EINVAL));
    std::string leaf;
    auto parent = TRY(open_parent_folders(root->get(), path, leaf));
    // O_NOFOLLOW covers just the last name of a path; the folders above it were opened one by one
    // by open_parent_folders.
    auto out = platform::open_at(parent.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!out) return fail(path + ": " + out.error().os_text());
    if (auto w = platform::write_all(out->get(), file.bytes); !w) return fail(path + ": " + w.error().os_text());
  }
  return {};
}

// The views borrow from `files`, which outlives the call, so no content is copied.
Status write_provider_files(const std::vector<ProviderFile>& files, const std::filesystem::path& target) {
  std::vector<ProviderFileView> views;
  views.reserve(files.size());
  for (const auto& f : files) views.push_back({f.path, f.bytes});
  return write_provider_file_views(views, target);
}

Result<ProviderManifest> install_provider_package(const std::filesystem::path& dir, const std::filesystem::path& folder,
                                                  const std::string& approval_hash) {
  auto package = TRY(load_provider_package(folder));
  if (package.fingerprint != approval_hash) return fail(kChangedAfterReview);
  TRY_STATUS(make_documents_folder(dir));
  UniqueFd dir_fd = TRY(open_documents_folder(dir));

  std::string staging = transient_name("staging-");
  if (auto written = write_provider_files(package.files, dir / staging); !written) {
    (void)platform::remove_tree_at(dir_fd.get(), staging);
    return fail(written.error().message);
  }

  const std::string& id = package.manifest.id;
  {
    // The lock covers the folder swap and the reading and rewriting of the approval list. Without
    // it, two installs could read the same list and the later write would drop the other's entry.
    auto lock = lock_provider_store();
    // One atomic swap (or a move that refuses to replace, for a first install):
    // at every moment the id names a complete copy, the old one or the new one.
    const bool replacing = platform::stat_at(dir_fd.get(), id, false).has_value();
    // After an exchange the staging name holds the earlier copy. Both the rollback and the final
    // removal below rely on that.
    if (replacing) {
      if (auto swapped = platform::rename_exchange(dir_fd.get(), staging, dir_fd.get(), id); !swapped) {
        (void)platform::remove_tree_at(dir_fd.get(), staging);
        return fail("Could not replace the installed provider: " + swapped.error().os_text());
      }
    } else if (auto moved = platform::rename_noreplace(dir_fd.get(), staging, dir_fd.get(), id); !moved) {
      (void)platform::remove_tree_at(dir_fd.get(), staging);
      return fail("Could not install the provider: " + moved.error().os_text());
    }

    // Removing the entry before appending leaves the id in the list once, with the new hash.
    auto providers = read_approved_providers(dir);
    remove_provider_entry(providers, id);
    providers.push_back({id, approval_hash});
    if (Status listed = write_approved_providers(dir, providers); !listed) {
      // The old list stays in force: so does the copy it approved.
      if (replacing) (void)platform::rename_exchange(dir_fd.get(), staging, dir_fd.get(), id);
      else (void)platform::rename_noreplace(dir_fd.get(), id, dir_fd.get(), staging);
      (void)platform::remove_tree_at(dir_fd.get(), staging);
      return fail(listed.error());
    }
    // The staging name now holds the earlier copy, if there was one.
    (void)platform::remove_tree_at(dir_fd.get(), staging);
  }
  // `id` refers into this manifest and must not be used after the move.
  return std::move(package.manifest);
}

Result<ProviderManifest> install_user_provider(const std::filesystem::path& dir, const std::filesystem::path& folder,
                                               const std::string& approval_hash) {
  // This reads the folder once for the reserved-id check, and install_provider_package reads it
  // again. A change between the two reads shows up there as a different fingerprint.
  auto inspection = TRY(inspect_user_provider(dir, folder));
  if (inspection.approval_hash != approval_hash) return fail(kChangedAfterReview);
  return install_provider_package(dir, folder, approval_hash);
}

}  // namespace qm::documents
