/*
 * Reads a provider folder into memory and reduces it to one SHA-256 fingerprint. The walk keeps an
 * explicit stack of folders still to read; an entry holds names rather than an open descriptor, so
 * a wide tree does not use up descriptors, and open_pending walks down to it again from the held
 * root. The files are sorted before hashing, so the order in which the system lists a folder does
 * not affect the fingerprint. The first refusal ends the whole read, with no partial result.
 */
#include "documents/provider_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/sha256.h"
#include "core/unicode_text.h"
#include "documents/provider_manifest.h"
#include "platform/fd_io.h"
#include "platform/fs_at.h"

namespace qm::documents {
namespace {

constexpr const char* kTooLarge = "The provider is too large (512 files and 32 MiB maximum).";
constexpr const char* kChanged = "The provider changed while it was being read.";

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// The raw names serve the system calls and rel serves messages and the fingerprint. They are kept
// apart because the conversion to UTF-8 can lose bytes, after which rel no longer names the file
// on disk. A default-constructed value stands for the provider folder itself.
struct PendingFolder {
  std::vector<std::string> raw_names;  // the names on disk, from the root
  std::string rel;                     // the relative path as text
  size_t level = 0;
};

// Opens a pending folder again from the root, one name at a time, never through a link.
Result<UniqueFd> open_pending(int root, const PendingFolder& folder) {
  UniqueFd current;
  int at = root;
  for (const auto& name : folder.raw_names) {
    auto next = platform::open_dir_at(at, name);
    if (!next) {
      int err = next.error().errno_value;
      // The walk saw a real folder under this name earlier, so a link or another kind of file here
      // means it was replaced in the meantime.
      if (err == ELOOP || err == ENOTDIR) return fail(kChanged);
      return fail(next.error().os_text());
    }
    current = std::move(*next);
    // `at` merely borrows the descriptor that `current` owns, so it is taken again after each
    // move.
    at = current.get();
  }
  // Reached for the provider folder itself, which has no names to walk. Opening "." yields a
  // descriptor the caller can own and close while root stays open.
  if (!current.valid()) {
    auto again = platform::open_at(root, ".", O_RDONLY | O_DIRECTORY);
    if (!again) return fail(again.error().os_text());
    current = std::move(*again);
  }
  return current;
}

}  // namespace

void sort_provider_files(std::vector<ProviderFile>& files) {
  // std::string compares bytes as unsigned char, so this is byte order.
  std::sort(files.begin(), files.end(), [](const ProviderFile& a, const ProviderFile& b) { return a.path < b.path; });
}

std::string provider_files_digest(const std::vector<ProviderFile>& files) {
  Sha256 state;
  for (const auto& f : files) {
    state.update(f.path);
    // The length is given because "\0" read as a C string would be empty. Paths from the walk hold
    // no control characters, so the zero byte marks clearly where a path ends.
    state.update(std::string_view("\0", 1));
    state.update(sha256_hex(f.bytes));
    state.update("\n");
  }
  return to_hex(state.finish());
}

Result<ProviderFolderContents> fingerprint_provider_folder(const std::filesystem::path& path) {
  // A system call would stop at the NUL and open a different, shorter path.
  if (platform::has_nul(path.native())) return fail("Choose the provider's folder.");
  auto top = platform::stat_at(AT_FDCWD, path.native(), false);
  if (!top) return fail(top.error().os_text());
  if (!S_ISDIR(top->st_mode)) return fail("Choose the provider's folder.");
  // O_NOFOLLOW repeats the check made by stat, since the folder could have been replaced by a link
  // between the two calls.
  auto root = platform::open_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!root) {
    int err = root.error().errno_value;
    if (err == ELOOP || err == ENOTDIR) return fail("Choose the provider's folder.");
    return fail(root.error().os_text());
  }

  std::vector<ProviderFile> files;
  uint64_t total = 0;
  std::vector<PendingFolder> stack{PendingFolder{}};
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    UniqueFd dir = TRY(open_pending(root->get(), folder));
    platform::DirReader reader(dir.get());
    platform::DirEntry entry;
    for (;;) {
      auto more = reader.next(entry);
      if (!more) return fail(more.error().os_text());
      if (!*more) break;
      std::string raw(entry.name);
      // This also drops "." and "..", without which the walk would revisit the same folders.
      if (raw.front() == '.') continue;
      std::string name = to_lossy_utf8(raw);
      if (!is_safe_name_segment(name)) return fail("Unsupported file name " + in_quotes(name) + " in the provider.");
      std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      auto st = platform::stat_at(dir.get(), raw, false);
      if (!st) return fail(st.error().os_text());
      if (S_ISLNK(st->st_mode)) return fail(in_quotes(rel) + " is a link; providers must contain real files.");
      if (S_ISDIR(st->st_mode)) {
        // The provider folder is level 0, so files seven folders down are accepted and an eighth
        // folder is refused.
        if (folder.level + 1 > kMaxProviderDepth) return fail("The provider folder is nested too deeply.");
        PendingFolder sub{folder.raw_names, rel, folder.level + 1};
        sub.raw_names.push_back(raw);
        stack.push_back(std::move(sub));
        continue;
      }
      // A FIFO, socket or device would block or mean nothing as a page's file.
      if (!S_ISREG(st->st_mode)) return fail(in_quotes(rel) + " is not a regular file; providers must contain real files.");
      // If a FIFO took the file's place after the check above, a plain open would wait for a
      // writer; O_NONBLOCK returns at once. O_NOCTTY keeps a terminal from becoming the
      // controlling one.
      auto fd = platform::open_at(dir.get(), raw, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (!fd) {
        if (fd.error().errno_value == ELOOP) return fail(kChanged);
        return fail(fd.error().os_text());
      }
      // Asks about the open descriptor instead of the name, so the answer holds for exactly what
      // is read next.
      auto opened = platform::stat_fd(fd->get());
      if (!opened) return fail(opened.error().os_text());
      if (S_ISDIR(opened->st_mode) || S_ISLNK(opened->st_mode)) return fail(kChanged);
      if (!S_ISREG(opened->st_mode))
        return fail(in_quotes(rel) + " is not a regular file; providers must contain real files.");
      // The cap is what remains of the total: after 30 MiB, the next file may hold 2 MiB. Since
      // over_cap ends the read, total never passes kMaxProviderBytes and the subtraction cannot
      // wrap.
      auto content = platform::read_capped(fd->get(), static_cast<size_t>(kMaxProviderBytes - total));
      if (!content) return fail(content.error().os_text());
      if (content->over_cap) return fail(kTooLarge);
      total += content->bytes.size();
      files.push_back({std::move(rel), std::move(content->bytes)});
      // Tested after the push, so 512 files pass and the 513th is refused.
      if (files.size() > kMaxProviderFiles) return fail(kTooLarge);
    }
  }
  sort_provider_files(files);
  std::string fingerprint = provider_files_digest(files);
  return ProviderFolderContents{std::move(files), std::move(fingerprint)};
}

}  // namespace qm::documents
