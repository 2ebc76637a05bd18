/*
 * Turns one stat(2) result into a FileInfo; any failure becomes nullopt and its errno is dropped,
 * so callers cannot tell missing from forbidden.
 */
#include "platform/file_info.h"

#include <sys/stat.h>

namespace qm::platform {

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{.size = static_cast<uint64_t>(st.st_size),
                  .modified_sec = st.st_mtim.tv_sec,
                  .modified_nsec = st.st_mtim.tv_nsec,
                  .regular = S_ISREG(st.st_mode)};
}

}  // namespace qm::platform
