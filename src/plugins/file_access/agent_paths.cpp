/*
 * Turns path text into held descriptors, then reads, lists or creates through them. Text is
 * handled first: checked for refused characters, joined to a base and, where wanted, resolved
 * through links. The opening functions then walk the names through open_component, each step
 * starting from its parent's descriptor, and return an OpenedPath with the path the kernel
 * reports. A project root has to be opened first, because open_in_scope and ensure_folders compare
 * against its final_path and mount_id. Both check the root on entry and again before returning, so
 * a move during the walk is noticed.
 */
#include "plugins/file_access/agent_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/uuid.h"

#include "common/filesystem/path_text.h"
#include "core/unicode_text.h"
#include "platform/fs_at.h"
#include "platform/private_files.h"

namespace qm::plugins {
namespace {

constexpr std::string_view kLocalOnly = "Only local file paths are supported.";
constexpr std::string_view kUnresolved = "Could not resolve the opened file.";
// Linux appends this to the /proc/self/fd text of an unlinked entry, so final_path_of refuses a
// path that ends with it.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::unexpected<FileAccessError> unavailable(std::string_view message) {
  return file_access_error("file-unavailable", std::string(message));
}
std::unexpected<FileAccessError> os_failure(const Error& e) {
  return unavailable(e.os_text());
}

// The UTF-8 bytes of U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069.
bool bidi_control_at(std::string_view s, size_t i) {
  // Bytes are compared as unsigned, since a plain char may be negative and would never equal 0xE2.
  // For example U+202E is E2 80 AE and falls in the 0x80 branch, while U+2066 is E2 81 A6 and
  // falls in the 0x81 branch.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && b(0) == 0xD8 && b(1) == 0x9C) return true;
  // Stops before a sequence cut off by the end of the text, so b(2) never reads past it.
  if (i + 2 >= s.size() || b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);
  if (b(1) == 0x81) return b(2) >= 0xA6 && b(2) <= 0xA9;
  return false;
}

uint64_t mount_id_of(int fd, const struct stat& st) {
  auto stx = platform::statx_fd(fd, STATX_MNT_ID);
  // The mask must be tested as well: statx can succeed without filling in the mount id.
  if (stx && (stx->stx_mask & STATX_MNT_ID)) return stx->stx_mnt_id;
  // The top bit marks the number as a device number, keeping it apart from ordinary mount ids.
  return static_cast<uint64_t>(st.st_dev) | (uint64_t{1} << 63);  // kernels without mount ids
}

// One component below a held folder: opened as itself (a link is never
// followed), then judged by what it is.
FileResult<OpenedPath> open_component(int parent, const std::string& name, bool want_folder, bool any_type,
                                      std::optional<uint64_t> required_mount) {
  auto fd = platform::open_at(parent, name, O_PATH | O_NOFOLLOW);
  if (!fd) return os_failure(fd.error());
  auto st = platform::stat_fd(fd->get());
  if (!st) return os_failure(st.error());
  // O_PATH with O_NOFOLLOW succeeds on a link and yields the link itself, so the open above does
  // not refuse it; this test does.
  if (S_ISLNK(st->st_mode)) return unavailable(kReparseMessage);
  uint64_t mount = mount_id_of(fd->get(), *st);
  // A folder with something mounted on it opens as the mounted root, whose id differs from the
  // base's. Callers that pass no id accept mount crossings.
  if (required_mount && mount != *required_mount) return unavailable(kReparseMessage);
  bool is_dir = S_ISDIR(st->st_mode);
  // Anything that is neither a folder nor a regular file, such as a FIFO or a device, fails in
  // both modes unless any_type is set.
  if (!any_type && (want_folder ? !is_dir : !S_ISREG(st->st_mode))) return unavailable(kWrongTypeMessage);
  return OpenedPath{std::move(*fd), {}, mount, is_dir};
}

// Asks the kernel for the descriptor's present path. Text that does not start with "/" is refused
// because it cannot be compared with a base folder.
FileResult<std::string> final_path_of(int fd) {
  auto path = platform::fd_path(fd);
  if (!path || path->empty() || path->front() != '/' || path->ends_with(kDeletedSuffix)) return unavailable(kUnresolved);
  return std::move(*path);
}

std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> out;
  for (auto c : files::path_components(path)) out.emplace_back(c);
  return out;
}

}  // namespace

// Looks at characters and nothing else, so relative paths pass. Bytes from 0x80 up pass too unless
// they begin one of the bidi sequences.
FileStatus check_agent_path(std::string_view path) {
  if (path.empty()) return file_access_error("invalid-path", std::string(kLocalOnly));
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F || c == '\\' || bidi_control_at(path, i))
      return file_access_error("invalid-path", std::string(kLocalOnly));
  }
  return {};
}

FileResult<std::string> normalize_agent_path(std::string_view base, std::string_view agent) {
  if (auto ok = check_agent_path(agent); !ok) return std::unexpected(ok.error());
  std::vector<std::string> parts;
  bool absolute = agent.starts_with('/');
  if (!absolute) parts = names_of(base);
  size_t pos = 0;
  // The bound is inclusive so that text ending in "/" gets one last empty name, which is skipped.
  // With "a/b" pos goes 0, 2, 4 and the loop ends at 4, past the size of 3.
  while (pos <= agent.size()) {
    size_t end = agent.find('/', pos);
    if (end == std::string_view::npos) end = agent.size();
    std::string_view name = agent.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Above "/" a relative path stops at the root; an absolute one is refused.
      if (parts.empty()) {
        // "/../etc" ends here. From the base "/p/q", "../../../etc" becomes "/etc" instead, and
        // the containment test in open_in_scope then decides.
        if (absolute) return file_access_error("not-authorized", std::string(kNotAuthorized));
        continue;
      }
      parts.pop_back();
      continue;
    }
    parts.emplace_back(name);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // The joined path is checked again because the names taken from the base were not covered by the
  // first check.
  if (auto ok = check_agent_path(out); !ok) return std::unexpected(ok.error());
  return out;
}

// Tries realpath on the whole path and moves one trailing name at a time into rest until a leading
// part resolves. If "/p" links to "/data/p" and "new" is missing, "/p/new/a.txt" fails twice, rest
// grows to "/new/a.txt", and the result is "/data/p/new/a.txt".
FileResult<std::string> resolve_agent_path(const std::string& normalized) {
  if (!normalized.starts_with('/')) return std::string(normalized);
  std::string existing = normalized, rest;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved)) {
      std::string out = resolved;
      // A resolved "/" is dropped before joining, since rest already starts with a slash and the
      // result would begin with "//".
      if (!rest.empty()) out = (out == "/" ? "" : out) + rest;
      if (auto ok = check_agent_path(out); !ok) return std::unexpected(ok.error());
      return out;
    }
    // These three errors mean this part is missing or cannot be looked into, so a shorter one is
    // tried; others, such as a link loop, end the search.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) return unavailable(os_error_sentence(errno));
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing == "/") return std::string(normalized);
    rest = existing.substr(slash) + rest;
    // When the last slash is the first character the remaining part is "/", not empty text, so the
    // next turn still has a path to resolve.
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

bool path_within(std::string_view path, std::string_view base) {
  if (base == "/") return path.starts_with('/');
  if (!path.starts_with(base)) return false;
  // The character after the base must be a slash: with base "/p/app", "/p/app/x" is inside but
  // "/p/app2" is not, as its character at index 6 is "2". The base "/" is handled earlier because
  // it already ends in a slash.
  return path.size() == base.size() || path[base.size()] == '/';
}

FileResult<OpenedPath> open_project_root(std::string_view root_path) {
  if (auto ok = check_agent_path(root_path); !ok) return std::unexpected(ok.error());
  if (!root_path.starts_with('/')) return file_access_error("missing-scope", "File access requires a project folder.");
  // Resolved once: a project under a linked folder is common. The canonical
  // path is then walked without following anything, so a link swapped in
  // meanwhile refuses the root.
  char resolved[PATH_MAX];
  if (!::realpath(std::string(root_path).c_str(), resolved)) return unavailable(os_error_sentence(errno));
  std::string canonical = resolved;
  auto root = platform::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  if (!root) return os_failure(root.error());
  auto st = platform::stat_fd(root->get());
  if (!st) return os_failure(st.error());
  OpenedPath current{std::move(*root), "/", mount_id_of(root->get(), *st), true};
  for (const auto& name : names_of(canonical)) {
    // No mount id is required on the way down, because a project may lie on a different mount from
    // "/". The mount of the last folder becomes the one later walks must stay on.
    auto next = open_component(current.fd.get(), name, true, false, std::nullopt);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  // Asked of the held descriptor, so the answer concerns the folder that was opened and not
  // whatever its path names by now.
  auto network = platform::on_network_filesystem(current.fd.get());
  if (!network) return os_failure(network.error());
  if (*network) return unavailable("Only mounted local volumes are supported.");
  auto final_path = final_path_of(current.fd.get());
  if (!final_path) return std::unexpected(final_path.error());
  if (auto ok = check_agent_path(*final_path); !ok) return std::unexpected(ok.error());
  current.final_path = std::move(*final_path);
  return current;
}

FileStatus check_root_unchanged(const OpenedPath& base) {
  auto now = platform::fd_path(base.fd.get());
  if (!now) return unavailable(kUnresolved);
  // One comparison covers both cases: a renamed folder reports its new path, and a deleted one
  // reports its old path with the deleted suffix.
  if (*now != base.final_path)
    return file_access_error("scope-changed", "The project folder changed. File access was revoked.");
  return {};
}

FileResult<OpenedPath> open_in_scope(const OpenedPath& base, std::string_view agent_path, bool want_folder) {
  if (auto ok = check_root_unchanged(base); !ok) return std::unexpected(ok.error());
  auto wanted = normalize_agent_path(base.final_path, agent_path);
  if (!wanted) return std::unexpected(wanted.error());
  // Refuses by text before anything below the base is opened, so a path such as "../other" does
  // not reveal whether its target exists.
  if (!path_within(*wanted, base.final_path)) return file_access_error("not-authorized", std::string(kNotAuthorized));
  auto below = files::relative_below(*wanted, base.final_path);
  std::vector<std::string> names = below ? names_of(*below) : std::vector<std::string>{};

  OpenedPath current;
  if (names.empty()) {
    // The base folder itself, held by a descriptor of its own.
    auto again = open_component(base.fd.get(), ".", want_folder, false, base.mount_id);
    if (!again) return std::unexpected(again.error());
    current = std::move(*again);
  } else {
    int parent = base.fd.get();
    for (size_t i = 0; i < names.size(); ++i) {
      bool last = i + 1 == names.size();
      // Names before the last must be folders whatever the caller wants; the last is held to
      // want_folder.
      auto next = open_component(parent, names[i], last ? want_folder : true, false, base.mount_id);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      // parent is a plain number that owns nothing, so it has to follow current, which now owns
      // the folder for the next step.
      parent = current.fd.get();
    }
  }
  auto final_path = final_path_of(current.fd.get());
  if (!final_path) return std::unexpected(final_path.error());
  if (auto ok = check_agent_path(*final_path); !ok) return std::unexpected(ok.error());
  // Repeated after the walk: if the root moved meanwhile, base.final_path is out of date and the
  // containment test below would compare against the wrong place.
  if (auto ok = check_root_unchanged(base); !ok) return std::unexpected(ok.error());
  if (!path_within(*final_path, base.final_path)) return file_access_error("not-authorized", std::string(kNotAuthorized));
  current.final_path = std::move(*final_path);
  return current;
}

FileResult<ReadFile> read_opened_file(OpenedPath opened, size_t limit) {
  // The cap also keeps limit + 1 below from wrapping when a caller passes the largest size_t.
  limit = std::min(limit, kMaxReadLimit);
  if (opened.folder) return unavailable(kWrongTypeMessage);
  // Only a regular file reaches here (checked on the O_PATH descriptor), so
  // opening it cannot wait on a FIFO or touch a device.
  auto fd = platform::reopen_fd(opened.fd.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return os_failure(fd.error());
  auto st = platform::stat_fd(fd->get());
  if (!st) return os_failure(st.error());
  // Judged again on the new descriptor, the one the bytes are really read from.
  if (!S_ISREG(st->st_mode)) return unavailable(kWrongTypeMessage);
  // One byte more than allowed tells a file of exactly limit bytes, which is accepted, from a
  // longer one, without relying on the reported size.
  auto bytes = platform::read_up_to(fd->get(), limit + 1);
  if (!bytes) return os_failure(bytes.error());
  if (bytes->size() > limit) return file_access_error("file-too-large", "The file exceeds the allowed size.");
  return ReadFile{std::move(*bytes), std::move(opened.final_path)};
}

FileResult<FolderListing> list_opened_folder(const OpenedPath& folder, size_t max_entries) {
  // A descriptor of its own: reading entries moves its offset.
  auto fd = platform::open_at(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return os_failure(fd.error());
  auto listing = files::list_folder_entries_limited(fd->get(), folder.final_path, max_entries);
  if (!listing) return os_failure(listing.error());
  return FolderListing{std::move(listing->entries), listing->truncated};
}

// Works in two passes: the first opens the folders that exist and stops at the first missing name,
// the second creates the rest one by one, entering each before making the next.
FileResult<OpenedPath> ensure_folders(const OpenedPath& base, std::string_view folder_path) {
  if (auto ok = check_root_unchanged(base); !ok) return std::unexpected(ok.error());
  if (!path_within(folder_path, base.final_path)) return file_access_error("invalid-path", "Invalid folder.");
  auto below = files::relative_below(folder_path, base.final_path);
  std::vector<std::string> names = below ? names_of(*below) : std::vector<std::string>{};

  auto first = open_component(base.fd.get(), ".", true, false, base.mount_id);
  if (!first) return std::unexpected(first.error());
  OpenedPath current = std::move(*first);
  size_t existing = 0;
  for (; existing < names.size(); ++existing) {
    auto next = platform::open_at(current.fd.get(), names[existing], O_PATH | O_NOFOLLOW);
    // This open serves to spot a missing name. Any other outcome goes on to open_component, which
    // applies the link, mount and type rules and words the error.
    if (!next && next.error().errno_value == ENOENT) break;
    auto opened = open_component(current.fd.get(), names[existing], true, false, base.mount_id);
    if (!opened) return std::unexpected(opened.error());
    current = std::move(*opened);
  }
  // With ten names, two existing folders leave eight to create, which is allowed; one existing
  // folder leaves nine, which is refused with nothing created.
  if (names.size() - existing > 8) return file_access_error("invalid-path", "Too many new folders in one path.");
  for (size_t i = existing; i < names.size(); ++i) {
    auto made = platform::mkdir_at(current.fd.get(), names[i], 0777);
    // EEXIST means someone else created the name in the meantime. That is accepted because the
    // open below still refuses it if it is a link, a file or another mount.
    if (!made && made.error().errno_value != EEXIST)
      return file_access_error("create-failed", os_error_sentence(made.error().errno_value));
    auto opened = open_component(current.fd.get(), names[i], true, false, base.mount_id);
    if (!opened) return std::unexpected(opened.error());
    current = std::move(*opened);
  }
  auto final_path = final_path_of(current.fd.get());
  if (!final_path) return std::unexpected(final_path.error());
  if (!path_within(*final_path, base.final_path)) return file_access_error("not-authorized", std::string(kNotAuthorized));
  if (auto ok = check_root_unchanged(base); !ok) return std::unexpected(ok.error());
  current.final_path = std::move(*final_path);
  return current;
}

namespace {

std::unexpected<FileAccessError> create_failed(const Error& e) {
  return file_access_error("create-failed", e.os_text());
}

// A taken name gets its own code so a caller can tell it from a system failure; both ways of
// publishing the file report through here.
std::unexpected<FileAccessError> link_failed(const Error& e, const std::string& name) {
  if (e.errno_value == EEXIST)
    return file_access_error("already-exists", name + ": already exists. Open it with quillmere_open_file instead.");
  return create_failed(e);
}

// Syncing comes before the file gets its final name, so after a crash that name does not lead to
// bytes that were never stored.
FileStatus write_and_sync(int fd, std::string_view bytes) {
  if (auto w = platform::write_all(fd, bytes); !w) return create_failed(w.error());
  if (auto s = platform::sync_fd(fd); !s) return create_failed(s.error());
  return {};
}

}  // namespace

FileStatus create_file_whole(const OpenedPath& folder, const std::string& name, std::string_view bytes) {
  // The held folder descriptor is O_PATH, which cannot be synced, so a readable one is opened for
  // the final sync and used for the steps between.
  auto dir = platform::open_at(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return create_failed(dir.error());
  // An unnamed file disappears when its descriptor closes, so a failure before the link needs no
  // cleanup.
  auto unnamed = platform::open_at(dir->get(), ".", O_TMPFILE | O_WRONLY, 0666);
  if (unnamed) {
    if (auto ok = write_and_sync(unnamed->get(), bytes); !ok) return ok;
    if (auto linked = platform::link_fd_at(unnamed->get(), dir->get(), name); !linked)
      return link_failed(linked.error(), name);
  } else {
    int err = unnamed.error().errno_value;
    // These errors are how a kernel or file system without O_TMPFILE answers. Others, such as no
    // permission or no space, would defeat the fallback too and are reported at once.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return create_failed(unnamed.error());
    // File systems without unnamed files: an exclusive temporary name, then a
    // rename that never replaces.
    std::string temp = "." + name + "." + uuid_v4() + ".tmp";
    auto fd = platform::open_at(dir->get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) return create_failed(fd.error());
    auto written = write_and_sync(fd->get(), bytes);
    // The empty Status stands in when writing failed and no rename was tried; the written test
    // comes first below, so its value is not reported.
    Status renamed = written ? platform::rename_noreplace(dir->get(), temp, dir->get(), name) : Status{};
    if (!written || !renamed) {
      (void)platform::unlink_at(dir->get(), temp, false);
      if (!written) return written;
      return link_failed(renamed.error(), name);
    }
  }
  // Syncing the file does not cover its entry in the folder, so the folder is synced for the new
  // name to survive a crash.
  if (auto s = platform::sync_fd(dir->get()); !s) return create_failed(s.error());
  return {};
}

}  // namespace qm::plugins
