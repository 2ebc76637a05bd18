/*
 * Carries out the file tree's and editor's file operations on paths as given. Both read functions
 * go through read_capped, which limits the size and turns failures into text, and then shape the
 * bytes as text or as a data URL. Writing creates missing parent folders, saves under the shared
 * write lock and announces files that are new. Paths containing a NUL are stopped before they
 * reach a system call.
 */
#include "common/filesystem/fs_cmds.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/filesystem/file_write_lock.h"
#include "common/filesystem/files_changed.h"
#include "common/filesystem/path_text.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/unicode_text.h"
#include "platform/fs_at.h"
#include "platform/outside_file.h"

namespace qm::files {

std::string system_error_text(const Error& e) {
  if (e.errno_value != 0) return os_error_sentence(e.errno_value);
  return e.message;
}

namespace {

// The whole file, refusing more than kMaxReadBytes. Opened without waiting and
// read only when it is a regular file: a FIFO or a device answers at once.
// The error is the system's text, or the reader's sentence that names the path.
Result<std::string> read_capped(const std::string& path) {
  if (platform::has_nul(path)) return fail(kNulInPath);
  auto bytes = platform::read_outside_file(path, {.max_bytes = static_cast<size_t>(kMaxReadBytes)});
  if (bytes) return bytes;
  const Error& e = bytes.error();
  // Only the text is kept, without the error number, so callers can put the path in front of it.
  if (e.errno_value != 0) return fail(Error(system_error_text(e)));
  // The reader gave no error number, so a second look at the path decides: a regular file is
  // reported as too large, anything else keeps the reader's sentence.
  if (auto st = platform::stat_at(AT_FDCWD, path, true); st && S_ISREG(st->st_mode)) return fail(kTooLargeToRead);
  Error sentence(e.message);
  // Tells fs_read_file that this sentence already names the path and needs no prefix.
  sentence.code = "not-regular-file";
  return fail(std::move(sentence));
}

bool is_folder(const std::string& path) {
  if (platform::has_nul(path)) return false;
  auto st = platform::stat_at(AT_FDCWD, path, /*follow=*/true);
  return st && S_ISDIR(st->st_mode);
}
}  // namespace

Status create_dir_all(const std::string& path) {
  if (platform::has_nul(path)) return fail(kNulInPath);
  if (path.empty()) return {};
  auto st = platform::stat_at(AT_FDCWD, path, true);
  if (st && S_ISDIR(st->st_mode)) return {};
  // The prefix grows by one component a turn: "/a/b" tries "/a" and then "/a/b", while "a/b"
  // starts with "a".
  std::string prefix = is_absolute_path(path) ? "/" : "";
  const auto parts = path_components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    prefix = prefix.empty() || prefix == "/" ? prefix + std::string(part) : prefix + "/" + std::string(part);
    // Stays in the prefix but is not created: "a/../b" makes "a", then "a/../b".
    if (part == "..") continue;
    auto made = platform::mkdir_at(AT_FDCWD, prefix, 0777);
    if (made) continue;
    // Creating first and looking afterwards means a folder made by another process in between
    // still counts as success. A file as the last component returns the error.
    if (made.error().errno_value == EEXIST) {
      auto s = platform::stat_at(AT_FDCWD, prefix, true);
      if (s && S_ISDIR(s->st_mode)) continue;
      // A file on the way: the next step fails with the system's own "Not a directory".
      if (i + 1 < parts.size()) continue;
    }
    return fail(made.error());
  }
  return {};
}

Result<std::vector<FsEntry>> fs_list_dir(const std::string& path) {
  if (!is_folder(path)) return fail("Not a directory: " + path);
  auto fd = platform::open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(system_error_text(fd.error()));
  // The descriptor stays open in fd during the listing, while the path only serves to build the
  // entries' paths.
  auto entries = list_folder_entries(fd->get(), path);
  sort_fs_entries(entries);
  return entries;
}

Result<std::string> fs_read_file(const std::string& path) {
  if (is_folder(path)) return fail("Is a directory: " + path);
  auto bytes = read_capped(path);
  // Other failures get the path in front, as in "notes.txt: file is larger than 256 MiB".
  if (!bytes) return fail(bytes.error().code == "not-regular-file" ? bytes.error().message : path + ": " + bytes.error().message);
  if (!is_valid_utf8(*bytes)) return fail(path + ": " + kNotUtf8);
  return std::move(*bytes);
}

std::string mime_type_for_extension(std::string_view extension) {
  std::string ext(extension);
  // Lowers ASCII letters only, independent of the locale: "PNG" becomes "png" and gives
  // "image/png".
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> table[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"}, {"webp", "image/webp"},
      {"avif", "image/avif"}, {"pdf", "application/pdf"}};
  for (const auto& [e, mime] : table)
    if (ext == e) return mime;
  return "application/octet-stream";
}

Result<std::string> fs_read_file_data_url(const std::string& path) {
  auto bytes = read_capped(path);
  if (!bytes) return fail(bytes.error().message);
  std::string mime = "application/octet-stream";
  // A name that is missing, not valid UTF-8 or without an extension keeps the general binary type;
  // the content is not inspected.
  if (auto name = final_name(path); name && is_valid_utf8(*name))
    if (auto ext = name_extension(*name)) mime = mime_type_for_extension(*ext);
  std::string out = "data:" + mime + ";base64,";
  out.reserve(out.size() + base64_encoded_size(bytes->size()));
  base64_encode_append(out, bytes->data(), bytes->size());
  return out;
}

Status fs_write_file(const std::string& path, const std::string& content) {
  // Held until the function returns, including while files_changed subscribers run, so a
  // subscriber must not take this lock itself.
  std::lock_guard lock(file_write_lock());
  if (platform::has_nul(path)) return fail(kNulInPath);
  // Has to be asked before the write, which creates the file. A link whose target is missing
  // counts as not existing.
  bool existed = static_cast<bool>(platform::stat_at(AT_FDCWD, path, /*follow=*/true));
  if (auto parent = parent_path(path))
    if (auto made = create_dir_all(*parent); !made) return fail(system_error_text(made.error()));
  // Straight into the file, as an editor saves: no temporary name beside it.
  if (auto written = write_file_in_place(path, content); !written) return fail(system_error_text(written.error()));
  if (!existed) publish_files_changed();
  return {};
}

bool fs_exists(const std::string& path) {
  if (platform::has_nul(path)) return false;
  // Any failed lookup reads as false, including a dangling link or a folder on the way that may
  // not be searched.
  return static_cast<bool>(platform::stat_at(AT_FDCWD, path, /*follow=*/true));
}

}  // namespace qm::files
