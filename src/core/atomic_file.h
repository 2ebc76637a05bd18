#pragma once
// Replacing a file without ever leaving a torn copy: the bytes go to an unnamed
// temporary file in the target's folder (O_TMPFILE; a named O_EXCL file where
// the file system has none), are fsynced, get a unique sibling name and are
// renamed over the target at once, so a process killed while writing leaves
// nothing behind. The target's mode and owner are kept.
//
// Links: a file only the program writes is never followed through a link
// (refused, or the link itself replaced). A file the user may keep as a link
// (documents, agents' settings) is written through it only onto a regular file
// the user may write. Nothing but a regular file (or, when asked, a link
// itself) is ever replaced: a FIFO, socket, device or folder at the target is
// refused with a sentence naming the path.
//
// When written through (LinkPolicy::write_through), a file with more than one
// hard link, or whose owner a rename could not keep, is rewritten in place
// (truncate, write, fsync) so every name sees the new text and nothing about
// the file but its bytes changes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

enum class LinkPolicy {
  refuse,         // a link at the target fails with a sentence naming it
  replace,        // a link at the target is replaced by the new file; its target is never touched
  write_through,  // the link's final target is written, when it is a regular file the user may write
};

struct AtomicWriteOptions {
  // Name of the temporary file inside the target's folder; "{uuid}" is replaced
  // by a fresh UUID, "{id}" by one without hyphens. Empty: ".<target name>.<uuid>.tmp".
  std::string temp_pattern = {};
  // Mode for a target that does not exist yet, narrowed by the process's umask
  // (never widened past it).
  unsigned new_mode = 0644;
  // When set, the file gets this mode whatever the old file had (private files).
  std::optional<unsigned> force_mode = std::nullopt;
  LinkPolicy links = LinkPolicy::refuse;
  // Runs after the new bytes are durable and just before the rename (or, for
  // an in-place write, before the file is truncated); a failure drops the new
  // bytes and is returned (a caller's last look at the target).
  std::function<Status()> before_rename = {};
  // Set to true when the failure answered is the rename's (or in-place write's) own.
  bool* rename_failed = nullptr;
  // Create the target only where nothing is at its name: the durable new file is
  // linked there, which fails (errno_value EEXIST) whatever already stands there,
  // link or not. `links` and `before_rename` play no part.
  bool no_replace = false;
};

Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// A user's file written straight, the way an editor saves: the file at the
// path (through a link) is opened, rewritten from its start and cut to the new
// length, then fsynced; created (mode 0666 narrowed by the umask) when it does
// not exist. Its name, inode, hard links, owner, mode, extended attributes and
// mount stay, and no temporary file is made, so a long name, a folder the user
// may not write or a bind-mounted file saves as any direct write would. Space
// for a longer text is reserved before the first byte is overwritten, so a
// full disk leaves the old text whole where the file system can reserve.
// Anything but a regular file is refused before it is opened for writing.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The process's file-creation mask, read without changing it (077 when it cannot be read).
unsigned current_umask();

// The sentences answered (errno_value 0) for a link that is not followed and
// for anything but a regular file; the outside-file reader answers the same.
std::string link_not_followed_text(const std::filesystem::path& path);
std::string not_regular_file_text(const std::filesystem::path& path);

}  // namespace qm
