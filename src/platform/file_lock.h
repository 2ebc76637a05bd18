#pragma once
// An advisory whole-file lock (flock) held for as long as its owner lives. The
// kernel drops it when the process ends in any way, so a crashed holder never
// leaves it taken.
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace qm::platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens the file (created with mode 0600 when missing) and tries to take an
  // exclusive lock without waiting. Nothing when another open file holds it.
  static Result<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qm::platform
