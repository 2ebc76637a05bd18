#pragma once
// Reading a provider folder into memory and fingerprinting it.
//
// The walk never follows a link and never waits on a special file: every name
// is looked up from a held folder descriptor without following links, files
// are opened non-blocking and checked again once open, and anything that is not
// a real file or folder is refused at once. Names beginning with "." are
// skipped with everything below them.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::documents {

inline constexpr size_t kMaxProviderFiles = 512;
inline constexpr size_t kMaxProviderDepth = 7;  // folder levels below the provider folder

struct ProviderFile {
  std::string path;   // relative, "/" between segments
  std::string bytes;  // the content
};

struct ProviderFolderContents {
  std::vector<ProviderFile> files;  // sorted by path in byte order
  std::string fingerprint;          // 64 lower-case hex digits
};

Result<ProviderFolderContents> fingerprint_provider_folder(const std::filesystem::path& path);

// SHA-256 over, per file in the given order: path, 0x00, hex SHA-256 of the content, 0x0A.
std::string provider_files_digest(const std::vector<ProviderFile>& files);

// Sorts by path in byte order (a prefix first).
void sort_provider_files(std::vector<ProviderFile>& files);

}  // namespace qm::documents
