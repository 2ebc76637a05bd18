#include "config/settings_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/jsonc.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "platform/file_info.h"
#include "platform/private_files.h"

namespace qm::config {
using fw::json;

namespace {
std::mutex path_mutex;
std::optional<fs::path> kept_path;

std::mutex write_mutex;  // the settings write lock

SectionCache& process_cache() {
  static SectionCache cache;
  return cache;
}
}  // namespace

Status ensure_settings_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  // The application-data folder is private; any other folder (tests) is made plainly.
  if (auto app_dir = app_data_dir(); app_dir && *app_dir == folder) {
    auto made = ensure_app_data_dir();
    if (!made) return fail(made.error().errno_value ? os_error_text(made.error().errno_value) : made.error().message);
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<fs::path> settings_file_path() {
  {
    std::lock_guard lock(path_mutex);
    if (kept_path) return *kept_path;
  }
  auto dir = app_data_dir();
  if (!dir) return fail("could not find the application configuration folder: none of APPDATA, XDG_CONFIG_HOME or HOME is set");
  fs::path path = *dir / kSettingsFileName;
  std::lock_guard lock(path_mutex);
  if (!kept_path) kept_path = path;
  return *kept_path;
}

std::optional<fs::path> stored_settings_path() {
  std::lock_guard lock(path_mutex);
  return kept_path;
}

std::optional<Fingerprint> settings_fingerprint(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) return std::nullopt;
  return Fingerprint{info->modified_sec, info->modified_nsec};
}

Result<std::optional<std::string>> read_settings_file(const fs::path& path) {
  // Bounded and non-blocking: a FIFO or a link to a device in its place must
  // neither hold a reader for good nor grow its memory without limit.
  auto fd = platform::open_regular_for_reading(path);
  if (!fd) {
    int err = fd.error().errno_value;
    if (err == ENOENT) return std::optional<std::string>();
    // A socket cannot even be opened (ENXIO); a device may answer anything: both are no settings file.
    struct stat st{};
    if (err == EINVAL || (err != EACCES && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
      return fail(std::string(kSettingsFileName) + " is not a regular file.");
    return fail(err != 0 ? os_error_text(err) : fd.error().message);
  }
  auto read = platform::read_capped(fd->get(), kSettingsSizeLimit);
  if (!read) return fail(read.error().message);
  if (read->over_cap) return fail(std::string(kSettingsFileName) + " is larger than 1 MiB.");
  if (!is_valid_utf8(read->bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(read->bytes));
}

Status write_settings_file(const fs::path& path, std::string_view text) {
  TRY_STATUS(ensure_settings_folder(path.parent_path()));
  std::lock_guard lock(write_mutex);
  AtomicWriteOptions options;
  options.temp_pattern = path.stem().string() + ".{uuid}.tmp";
  // The user may keep the settings in a dotfile repository: written through a link, onto a regular file only.
  options.links = LinkPolicy::write_through;
  auto written = atomic_write_file(path, text, options);
  if (!written) {
    int err = written.error().errno_value;
    return fail(err != 0 ? os_error_text(err) : written.error().message);
  }
  return {};
}

namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "quillmere." + a hyphenated UUID + ".tmp", as write_settings_file names them.
bool is_settings_temporary_name(std::string_view name) {
  const std::string prefix = fs::path(kSettingsFileName).stem().string() + ".";
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}
}  // namespace

size_t remove_stale_settings_temporaries(const fs::path& folder) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_settings_temporary_name(it->path().filename().string())) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

namespace {
// The document of the file: its object, or an empty object for anything unreadable.
json load_document(const fs::path& path) {
  auto text = read_settings_file(path);
  if (!text || !*text) return json::object();
  auto parsed = parse_jsonc(**text);
  return parsed ? std::move(*parsed) : json::object();
}
}  // namespace

json SectionCache::read(const fs::path& path, std::string_view key) {
  // Taken before the lock: a change racing this call is seen by the next one.
  auto fingerprint = settings_fingerprint(path);
  std::shared_ptr<const json> document;
  {
    std::lock_guard lock(mutex_);
    if (!filled_ || fingerprint_ != fingerprint) {
      document_ = std::make_shared<const json>(load_document(path));
      fingerprint_ = fingerprint;
      filled_ = true;
    }
    document = document_;
  }
  auto it = document->find(key);
  return it == document->end() ? json(nullptr) : *it;
}

json read_settings_section(std::string_view key) {
  auto path = stored_settings_path();
  if (!path) return nullptr;
  return process_cache().read(*path, key);
}

}  // namespace qm::config
