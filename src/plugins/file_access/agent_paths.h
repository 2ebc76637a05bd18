#pragma once
// Agent file paths: every path an agent names, and every project folder the
// page reports, passes through here before a byte is read.
//
// Only "/" separates. A path holding "\", a C0 control, DEL or a bidi control
// is refused (a prompt must show exactly what will be opened). Names are
// case-sensitive and never respelled.
//
// Nothing inside a scope is opened by path text: a project folder is resolved
// once (realpath), then walked from "/" one component at a time with
// O_PATH|O_NOFOLLOW, and the folder's descriptor is held. Every later path is
// walked from that held descriptor the same way, refusing a link or a mount
// point at any component (statx mount ids: a bind mount keeps st_dev and the
// final path, so containment alone would miss it). Final paths come from the
// kernel (/proc/self/fd); a folder whose reported path moved, or whose entry
// was deleted, is "scope-changed". Windows share modes have no equivalent:
// the held descriptors and these before/after checks replace them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/filesystem/folder_listing.h"
#include "platform/unique_fd.h"
#include "plugins/gateway/tool_result.h"

namespace qm::plugins {

template <class T>
using FileResult = std::expected<T, FileAccessError>;
using FileStatus = FileResult<void>;

inline std::unexpected<FileAccessError> file_access_error(std::string code, std::string message) {
  return std::unexpected(FileAccessError{std::move(code), std::move(message)});
}

inline constexpr std::string_view kReparseMessage = "Reparse-point paths are not supported for agent file access.";
inline constexpr std::string_view kWrongTypeMessage = "The requested path has the wrong file type.";
inline constexpr std::string_view kNotAuthorized = "File access was not authorized.";
inline constexpr size_t kMaxReadLimit = 26214400;

// A path opened through a held descriptor (O_PATH, never following a link).
struct OpenedPath {
  UniqueFd fd;
  std::string final_path;  // as the kernel reported it when opened
  uint64_t mount_id = 0;
  bool folder = false;
};

// "invalid-path" / "Only local file paths are supported." for an empty path,
// a relative path where an absolute one is needed is not judged here.
FileStatus check_agent_path(std::string_view path);

// Joins the agent's text to the base folder's final path (an absolute text
// replaces it), drops "." and resolves ".." by text. ".." above "/" in an
// absolute path is "not-authorized".
FileResult<std::string> normalize_agent_path(std::string_view base_final_path, std::string_view agent_path);

// A normalised absolute path in the one form every comparison uses: its
// longest existing leading part with every link resolved, then the rest as
// given. A path spelled through a link into the project is then inside it,
// and a grant names what it will open.
FileResult<std::string> resolve_agent_path(const std::string& normalized);

// Whether `path` is `base` or lies below it, by whole components.
bool path_within(std::string_view path, std::string_view base);

// Opens a project folder for a scope: "missing-scope" when not absolute, else
// "file-unavailable" with the reason (network file systems included).
FileResult<OpenedPath> open_project_root(std::string_view root_path);

// "scope-changed" when the held folder's reported path moved or was deleted.
FileStatus check_root_unchanged(const OpenedPath& base);

// Opens the agent's path inside the base folder (a scope's root or a granted
// folder), as a folder or as a regular file.
FileResult<OpenedPath> open_in_scope(const OpenedPath& base, std::string_view agent_path, bool want_folder);

struct ReadFile {
  std::string bytes;
  std::string final_path;
};
// Reads an opened regular file, at most `limit` bytes (never more than 25 MiB):
// "file-too-large" beyond it.
FileResult<ReadFile> read_opened_file(OpenedPath opened, size_t limit);

struct FolderListing {
  std::vector<files::FsEntry> entries;  // in the order the system gave them
  bool truncated = false;
};
// Lists an opened folder, stopping once `max_entries` are collected and another
// arrives. A failed read is "file-unavailable" with the system's text.
FileResult<FolderListing> list_opened_folder(const OpenedPath& folder, size_t max_entries);

// Opens `folder_path` (inside the base folder) as a folder, creating at most
// eight missing folders on the way; they are counted before any is created.
FileResult<OpenedPath> ensure_folders(const OpenedPath& base, std::string_view folder_path);

// Writes a new file `name` in the opened folder whole or not at all: the bytes
// go into an unnamed file (O_TMPFILE, else an exclusive temporary name), are
// synced, then linked under the name without ever replacing anything
// ("already-exists"); the folder is synced after. Other failures are
// "create-failed" with the system's text, and leave no temporary file.
FileStatus create_file_whole(const OpenedPath& folder, const std::string& name, std::string_view bytes);

}  // namespace qm::plugins
