#pragma once
// Paths the page names inside a repository, checked before git or a file call sees them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::git {

// A relative path with no ".." segment ("/" separated).
bool is_inside_relative_path(std::string_view path);

// A "/"-separated relative path without its "." and empty segments ("" for
// the top itself); none when it is absolute or holds "..".
std::optional<std::string> normal_relative_path(std::string_view path);

// Whether the folder holding `relative` (inside `top`) resolves, links
// followed, to `top` or a folder under it.
bool parent_resolves_inside(const std::filesystem::path& top, std::string_view relative);

// Whether `path` is `base` or lies under it, compared component by component.
bool is_within(const std::filesystem::path& base, const std::filesystem::path& path);

// `path` with `top` taken off its front (component by component), or none when
// it does not lie strictly under `top`.
std::optional<std::filesystem::path> strip_root(const std::filesystem::path& top, const std::filesystem::path& path);

}  // namespace qm::git
