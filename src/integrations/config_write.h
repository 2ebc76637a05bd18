#pragma once
// Edits of other programs' configuration files (agents' settings, hook files,
// plug-in lists, MCP server entries). Shared by every area that writes into an
// agent's folder.
//
//   - strip_jsonc: JSON with comments and trailing commas → plain JSON of the
//     same byte length, so offsets found in the stripped text cut the original.
//   - write_config_if_changed: replaces a file only when its bytes differ,
//     keeping one backup of the file as it was before our first change.
//
// Errors are the operating system's sentence, "<strerror> (os error N)", or
// "stream did not contain valid UTF-8"; callers add the path where they need it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::integrations {

// Comments and trailing commas blanked (one space per byte), so the length and
// every offset stay. An unclosed block comment runs to the end of the text.
// Empty when the result would not be valid UTF-8.
std::string strip_jsonc(std::string_view text);

// JSON's white space, plus the form feed that the agents' readers also skip.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline constexpr std::string_view kConfigChangedWhileEditing = "The file changed while it was being edited";

struct ConfigWriteOptions {
  // Keep a one-time copy of the file before our first change
  // ("<stem>.quillmere-backup", mode 0600; never refreshed or removed).
  bool keep_backup = true;
  // The text an edit started from (a missing file counts as ""). The file is
  // read again just before the rename; when it no longer holds this text,
  // nothing is written and the call fails with kConfigChangedWhileEditing, so
  // the caller can redo its edit on the new text instead of dropping the
  // other program's change.
  std::optional<std::string> expected_text = std::nullopt;
  // Tests: runs between that last read's decision point and the check, to
  // stand for another program writing at the worst moment.
  std::function<void()> before_final_check = {};
};

// Makes the file hold exactly `text`. Nothing is touched when it already does.
// The new content goes to a sibling "<stem>.quillmere-tmp.<uuid>" (O_EXCL),
// is fsynced and renamed into place (the folder fsynced too); the temporary
// file is removed on failure. A symlinked target is written through to the
// file it points at. A target without the owner-write bit is refused with
// "Permission denied (os error 13)" (rename would ignore the mode). The
// folder is never created.
Status write_config_if_changed(const std::filesystem::path& path, std::string_view text,
                               const ConfigWriteOptions& options = {});

// The sibling names: the target's extension (after its last dot, unless that
// dot starts the name) replaced by `extension`, or `extension` appended.
std::filesystem::path sibling_with_extension(const std::filesystem::path& path, std::string_view extension);

// Deletes a file; success when it is gone or was never there. Otherwise
// "<path>: <message>".
Status remove_file_if_exists(const std::filesystem::path& path);

// Reads a whole file as UTF-8 text: the OS message, or
// "stream did not contain valid UTF-8".
Result<std::string> read_config_text(const std::filesystem::path& path);

// An Error whose message is os_error_sentence(err) (errno kept).
Error os_error(int err);

}  // namespace qm::integrations
