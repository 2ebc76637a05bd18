#pragma once
// Replacing a file we own without ever leaving a torn copy: the bytes go to a
// sibling temporary file created exclusively (O_EXCL) under a unique name, are
// fsynced, and the temporary file is renamed over the target. The target's mode
// is kept; a symlinked target is written through to the file it points at, so
// the link survives (unless the caller asks to replace links). On any failure the temporary file is removed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

struct AtomicWriteOptions {
  // Name of the temporary file inside the target's folder; "{uuid}" is replaced
  // by a fresh UUID, "{id}" by one without hyphens. Empty: ".<target name>.<uuid>.tmp".
  std::string temp_pattern;
  // Mode for a target that does not exist yet, narrowed by the process's umask
  // (never widened past it).
  unsigned new_mode = 0644;
  // When set, the file gets this mode whatever the old file had (private files).
  std::optional<unsigned> force_mode = std::nullopt;
  // When set, a link at the target is replaced by the new file instead of
  // written through (files others can swap for a link to something of ours).
  bool replace_links = false;
  // Gives the temporary file the old file's owner and group (best effort: only
  // a privileged process can give a file away).
  bool keep_owner = false;
  // Runs after the new bytes are durable and just before the rename; a failure
  // removes the temporary file and is returned (a caller's last look at the target).
  std::function<Status()> before_rename = {};
  // Set to true when the failure answered is the rename's own.
  bool* rename_failed = nullptr;
};

Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The process's file-creation mask, read without changing it (077 when it cannot be read).
unsigned current_umask();

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);


}  // namespace qm
