#include "config/settings_file.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/jsonc.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "platform/file_info.h"

namespace qm::config {
namespace {
std::mutex path_mutex;
std::optional<fs::path> kept_path;

std::mutex write_mutex;  // the settings write lock

SectionCache& process_cache() {
  static SectionCache cache;
  return cache;
}
}  // namespace

std::string os_error_text(int err) { return std::strerror(err); }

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
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().errno_value == ENOENT) return std::optional<std::string>();
    int err = bytes.error().errno_value;
    return fail(err != 0 ? os_error_text(err) : bytes.error().message);
  }
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*bytes));
}

Status write_settings_file(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  std::lock_guard lock(write_mutex);
  AtomicWriteOptions options;
  options.temp_pattern = path.stem().string() + ".{uuid}.tmp";
  auto written = atomic_write_file(path, text, options);
  if (!written) {
    int err = written.error().errno_value;
    return fail(err != 0 ? os_error_text(err) : written.error().message);
  }
  return {};
}

namespace {
// The document of the file: its object, or an empty object for anything unreadable.
json load_document(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info || info->size > kSettingsSizeLimit) return json::object();
  auto text = read_settings_file(path);
  if (!text || !*text || (*text)->size() > kSettingsSizeLimit) return json::object();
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
