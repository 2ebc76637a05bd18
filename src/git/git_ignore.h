#pragma once
// Ignoring a file or folder: one exact, anchored pattern appended to the
// repository's ".gitignore" or to its own exclude file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::git {

// "/" + the relative path with "\", "*", "?", "[" and "]" escaped by a
// backslash, a final space escaped, and "/" appended for a folder. None when
// the path holds CR, LF or NUL, which no pattern line can carry.
std::optional<std::string> ignore_pattern(std::string_view relative, bool is_folder);

// Whether a line of an ignore file already holds the pattern (surrounding
// white space and leading slashes aside).
bool ignore_text_has(std::string_view text, std::string_view pattern);

// Answers the pattern written. Fails with "Not a git repository", "Path is
// outside the repository", "Path cannot be written as an ignore pattern.", the
// tracked or already-ignored sentences, or the system's text.
Result<std::string> git_ignore(const std::filesystem::path& root, const std::filesystem::path& path, bool local);

}  // namespace qm::git
