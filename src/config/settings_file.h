#pragma once
// The user's settings file "quillmere.json" in the application-data folder:
// where it is (resolved once per process), reading and replacing its text, its
// fingerprint for change detection, and the cached reader of one top-level
// section for native consumers.
//
// Lock order: the section cache's lock and the settings write lock are leaves;
// neither is held together with any other lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::config {

namespace fs = std::filesystem;

inline constexpr const char* kSettingsFileName = "quillmere.json";
inline constexpr size_t kSettingsSizeLimit = 1024 * 1024;

// The full path of "quillmere.json". The first success is kept for the process;
// until then every call asks the folder resolver again. Fails when no
// application-data folder can be resolved.
Result<fs::path> settings_file_path();
// The kept path, if any call has succeeded yet.
std::optional<fs::path> stored_settings_path();

// The file's modification time, or "none" (nullopt) when its metadata cannot be read.
struct Fingerprint {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const Fingerprint&) const = default;
};
std::optional<Fingerprint> settings_fingerprint(const fs::path& path);

// The whole file as UTF-8 text; nullopt when the file does not exist. Never
// waits on something that is not a regular file and never reads more than the
// size limit plus one byte: "quillmere.json is not a regular file." and
// "quillmere.json is larger than 1 MiB." Other failures carry the operating
// system's text, or "stream did not contain valid UTF-8" for content that is
// not UTF-8.
Result<std::optional<std::string>> read_settings_file(const fs::path& path);

// Replaces the file with the text, byte for byte, through a sibling temporary
// file "quillmere.{uuid}.tmp", fsync and rename. Writes are serialized by the
// settings write lock. A symlinked settings file keeps its link. On failure the
// old file is untouched, no temporary file is left, and the error is the
// operating system's text.
Status write_settings_file(const fs::path& path, std::string_view text);

// One cached document per process: re-read and re-parsed only when the
// fingerprint changes. A file that cannot be read or parsed, or is larger than
// 1 MiB, reads as an empty object; nothing is reported.
class SectionCache {
 public:
  // A copy of the top-level member `key` of the file at `path`, or null.
  fw::json read(const fs::path& path, std::string_view key);

 private:
  std::mutex mutex_;
  bool filled_ = false;
  std::optional<Fingerprint> fingerprint_;
  std::shared_ptr<const fw::json> document_;
};

// The top-level member of the settings file, or null when there is none or no
// readable file (also while the settings path is not resolved yet). Never fails.
// May read the file: call it off the main thread.
fw::json read_settings_section(std::string_view key);

// Creates the settings file's folder when missing: the application-data
// folder privately (0700), any other folder as it comes. Fails with the
// operating system's text.
Status ensure_settings_folder(const fs::path& folder);

// Start-up: removes the temporary files "quillmere.{uuid}.tmp" that writes cut
// short (the program killed mid-write) left in the settings folder. Only names
// of exactly that form go. Answers how many were removed.
size_t remove_stale_settings_temporaries(const fs::path& folder);

}  // namespace qm::config
