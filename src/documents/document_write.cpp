#include "documents/document_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/filesystem/file_write_lock.h"
#include "core/atomic_file.h"
#include "core/sha256.h"
#include "platform/fs_at.h"

namespace qm::documents {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotSaveable = "not a document Quillmere can save";

uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Opened without waiting (a FIFO would block an ordinary open until a writer comes).
Result<UniqueFd> open_regular(const std::string& path, const char* not_regular) {
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error().os_text());
  auto st = platform::stat_fd(fd->get());
  if (!st) return fail(st.error().os_text());
  if (!S_ISREG(st->st_mode)) return fail(not_regular);
  return std::move(*fd);
}

std::string last_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
    if (++seen == count) return std::string(text.substr(i - 1));
  }
  return std::string(text);
}

// A backup name: 15 digits of time, "-", the key, "-", the file name's tail.
bool is_backup_name(std::string_view name) {
  if (name.size() < 17 || name[15] != '-') return false;
  for (size_t i = 0; i < 15; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// "<prefix><32 lower-case hex><suffix>": the names our own temporary files get.
bool is_own_temporary(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  std::string_view id = name.substr(prefix.size(), 32);
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kBackupTemporaryPrefix = ".quillmere-backup-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kShortTemporaryPrefix = ".quillmere-";
constexpr size_t kMaxNameBytes = 255;

// The document's temporary sibling; a shorter one where the long form would
// pass the file system's limit on a name.
std::string document_temporary_pattern(const std::string& file_name) {
  std::string pattern = "." + file_name + ".quillmere-{id}.tmp";
  if (pattern.size() - 4 + 32 <= kMaxNameBytes) return pattern;
  return std::string(kShortTemporaryPrefix) + "{id}" + std::string(kTemporarySuffix);
}

// A save killed between naming its temporary file and the rename leaves it
// beside the document: ours alone (one lock serialises every save), so the
// next save of a document in that folder takes it away.
void remove_own_leftovers(const fs::path& folder, const std::string& file_name) {
  const std::string prefix = "." + file_name + ".quillmere-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_own_temporary(name, prefix, kTemporarySuffix) &&
        !is_own_temporary(name, kShortTemporaryPrefix, kTemporarySuffix))
      continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      std::error_code e;
      fs::remove(it->path(), e);
    }
  }
}

// The copy is written whole before it gets its name: a copy that fails (a
// full disk) leaves nothing behind that retention could count.
Status write_backup(std::string_view bytes, const fs::path& to) {
  AtomicWriteOptions options{.temp_pattern = std::string(kBackupTemporaryPrefix) + "{id}" + std::string(kTemporarySuffix),
                             .force_mode = 0600u,
                             .no_replace = true};
  auto made = atomic_write_file(to, bytes, options);
  if (made || made.error().errno_value != EEXIST) return made;
  // A backup of the same name is replaced, as a copy would.
  options.no_replace = false;
  return atomic_write_file(to, bytes, options);
}

// Only whole copies count: regular files under a backup's name. Our own
// temporary leftovers go; anything else in the folder is left alone.
void prune_backups(const fs::path& dir, const std::string& key) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_own_temporary(name, kBackupTemporaryPrefix, kTemporarySuffix)) {
      std::error_code e;
      fs::remove(it->path(), e);
      continue;
    }
    if (is_backup_name(name)) all.push_back(it->path());
  }
  if (ec && all.empty()) return;
  std::sort(all.begin(), all.end());
  const std::string marker = "-" + key + "-";
  std::vector<fs::path> mine;
  for (const auto& p : all)
    if (p.filename().native().find(marker) != std::string::npos) mine.push_back(p);
  auto remove_file = [](const fs::path& p) {
    std::error_code e;
    fs::remove(p, e);
  };
  if (mine.size() > kBackupsPerDocument)
    for (size_t i = 0; i < mine.size() - kBackupsPerDocument; ++i) remove_file(mine[i]);
  std::vector<fs::path> left;
  for (const auto& p : all)
    if (fs::exists(fs::symlink_status(p, ec))) left.push_back(p);
  if (left.size() > kBackupsInAll)
    for (size_t i = 0; i < left.size() - kBackupsInAll; ++i) remove_file(left[i]);
}

// The document's bytes, read without waiting, when it is a regular file within the size limit.
Result<std::string> read_saveable(const std::string& path) {
  auto st = platform::stat_at(AT_FDCWD, path, true);
  if (!st) return fail(st.error().os_text());
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxDocumentBytes) return fail(kNotSaveable);
  auto fd = TRY(open_regular(path, kNotSaveable));
  auto read = platform::read_capped(fd.get(), kMaxDocumentBytes);
  if (!read) return fail(read.error().os_text());
  if (read->over_cap) return fail(kNotSaveable);
  return std::move(read->bytes);
}

}  // namespace

std::string save_error_message(const SaveError& error) {
  switch (error.kind) {
    case SaveError::Kind::Changed:
      return "The file changed on disk since it was opened. Reload it before saving; your edits were not written.";
    case SaveError::Kind::Locked:
      return "Another program has this file open, or it cannot be replaced here. Close it there and save again; the "
             "original was not changed.";
    case SaveError::Kind::Failed:
      break;
  }
  return "Could not save: " + error.text + ". The original was not changed.";
}

SaveError classify_replace_error(const Error& error) {
  switch (error.errno_value) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EROFS:
      return {SaveError::Kind::Locked, {}};
    default:
      return {SaveError::Kind::Failed, error.os_text()};
  }
}

Result<std::string> current_document_version(const fs::path& path) {
  return sha256_hex(TRY(read_saveable(path.native())));
}

std::string backup_key(std::string_view canonical_path) { return sha256_hex(canonical_path).substr(0, 12); }

std::string backup_file_name(uint64_t unix_ms, std::string_view key, std::string_view file_name) {
  std::string time = std::to_string(unix_ms);
  if (time.size() < 15) time.insert(0, 15 - time.size(), '0');
  return time + "-" + std::string(key) + "-" + last_chars(file_name, 60);
}

std::variant<std::string, SaveError> save_document(std::string_view path, std::string_view version,
                                                   std::string_view content, const fs::path& backups_dir) {
  auto failed = [](std::string text) { return SaveError{SaveError::Kind::Failed, std::move(text)}; };
  if (content.size() > kMaxDocumentBytes) return failed("the document is larger than 32 MiB");
  // The same lock as a text save of the file tree: the two never interleave on one file.
  std::lock_guard lock(files::file_write_lock());
  if (platform::has_nul(path)) return failed(os_error_sentence(EINVAL));
  // The link stays a link: everything below works on the file it names.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (!resolved) return failed(os_error_sentence(errno));
  const std::string canonical(resolved);
  std::free(resolved);

  auto old_bytes = read_saveable(canonical);
  if (!old_bytes) return failed(old_bytes.error().message);
  if (sha256_hex(*old_bytes) != version) return SaveError{SaveError::Kind::Changed, {}};

  std::error_code ec;
  fs::create_directories(backups_dir, ec);
  if (ec) return failed(os_error_sentence(ec.value()));
  fs::permissions(backups_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const std::string key = backup_key(canonical);
  const fs::path doc(canonical);
  // Saves are serialised by the lock: a stamp that always moves on keeps two
  // backups taken within one millisecond from landing on one name.
  static uint64_t last_stamp = 0;
  last_stamp = std::max<uint64_t>(now_unix_ms(), last_stamp + 1);
  // The bytes just checked are the ones kept.
  if (auto copied = write_backup(*old_bytes, backups_dir / backup_file_name(last_stamp, key, doc.filename().native()));
      !copied)
    return classify_replace_error(copied.error());
  old_bytes->clear();
  old_bytes->shrink_to_fit();
  prune_backups(backups_dir, key);
  remove_own_leftovers(doc.parent_path(), doc.filename().native());

  bool changed = false;
  bool rename_failed = false;
  AtomicWriteOptions options;
  options.temp_pattern = document_temporary_pattern(doc.filename().native());
  options.links = LinkPolicy::write_through;
  options.rename_failed = &rename_failed;
  options.before_rename = [&]() -> Status {
    auto second = current_document_version(canonical);
    if (!second) return fail(second.error().message);
    if (*second != version) {
      changed = true;
      return fail("changed");
    }
    return {};
  };
  if (auto written = atomic_write_file(doc, content, options); !written) {
    if (changed) return SaveError{SaveError::Kind::Changed, {}};
    if (rename_failed) return classify_replace_error(written.error());
    return failed(written.error().os_text());
  }
  return sha256_hex(content);
}

std::string too_large_message(uint64_t limit) {
  return "The document is too large to open (" + std::to_string((limit + 1048575) / 1048576) + " MiB maximum).";
}

Result<std::string> read_document_bytes(const std::string& path, uint64_t max_bytes) {
  uint64_t limit = max_bytes == 0 ? 1 : std::min(max_bytes, kMaxDocumentBytes);
  if (platform::has_nul(path)) return fail(os_error_sentence(EINVAL));
  auto st = platform::stat_at(AT_FDCWD, path, true);
  if (st && S_ISDIR(st->st_mode)) return fail("This is a folder, not a document.");
  if (st && !S_ISREG(st->st_mode)) return fail("This is a special file, not a document.");
  auto fd = TRY(open_regular(path, "This is a special file, not a document."));
  auto info = platform::stat_fd(fd.get());
  if (!info) return fail(info.error().os_text());
  if (static_cast<uint64_t>(info->st_size) > limit) return fail(too_large_message(limit));
  auto read = platform::read_capped(fd.get(), limit);
  if (!read) return fail(read.error().os_text());
  if (read->over_cap) return fail(too_large_message(limit));
  return std::move(read->bytes);
}

}  // namespace qm::documents
