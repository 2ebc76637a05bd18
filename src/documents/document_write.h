#pragma once
// Saving a document the page edited: a version check (SHA-256 of the bytes the
// page opened), a backup of the old content with retention (5 per document,
// 200 in all), the new bytes written to a temporary sibling, synced, checked
// once more and renamed over the document. On every failure the document is
// left as it was. One process-wide lock serialises every save.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace qm::documents {

inline constexpr uint64_t kMaxDocumentBytes = 33554432;
inline constexpr size_t kBackupsPerDocument = 5;
inline constexpr size_t kBackupsInAll = 200;

struct SaveError {
  enum class Kind { Changed, Locked, Failed };
  Kind kind;
  std::string text;  // Failed
};

std::string save_error_message(const SaveError& error);
// EACCES, EPERM, EBUSY, ETXTBSY and EROFS give locked; anything else failed with its text.
SaveError classify_replace_error(const Error& error);

// The version of the file on disk, or the failure text.
Result<std::string> current_document_version(const std::filesystem::path& path);

// The new version, or why nothing was written.
std::variant<std::string, SaveError> save_document(std::string_view path, std::string_view version,
                                                   std::string_view content, const std::filesystem::path& backups_dir);

// The first 12 hex digits of SHA-256 of the canonical path (names are case-sensitive here).
std::string backup_key(std::string_view canonical_path);
std::string backup_file_name(uint64_t unix_ms, std::string_view key, std::string_view file_name);

// The blocking worker of document_read_snapshot: the bytes, or a sentence.
Result<std::string> read_document_bytes(const std::string& path, uint64_t max_bytes);
std::string too_large_message(uint64_t limit);

}  // namespace qm::documents
