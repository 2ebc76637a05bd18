#pragma once
// What the file system says of a path (links followed), without opening it.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::platform {

struct FileInfo {
  uint64_t size = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  bool regular = false;
};

// Nothing when the path cannot be looked at (missing, no access).
std::optional<FileInfo> file_info(const std::filesystem::path& path);

}  // namespace qm::platform
