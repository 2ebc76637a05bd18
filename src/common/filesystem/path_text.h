#pragma once
// Paths as the page sends them, examined as text only (nothing on disk).
// Only "/" separates; a path is absolute when it begins with "/". Empty and
// "." names are dropped, ".." is kept as the parent component; paths compare
// component by component, byte for byte. "/" itself has no parent and no
// final name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::files {

std::vector<std::string_view> path_components(std::string_view path);
bool is_absolute_path(std::string_view path);
// Absolute and without a ".." component.
bool passes_path_rule(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// Whether `base`'s components are the first components of `path` (equal included).
bool path_starts_with(std::string_view path, std::string_view base);
// The last component when it is a name ("/a/b/" gives "b"; "/" and "/a/.." give none).
std::optional<std::string_view> final_name(std::string_view path);
// The path without its last component ("/a" gives "/"; "/" gives none).
std::optional<std::string> parent_path(std::string_view path);
// The text after the last "." of a file name; none when the name has no "."
// or its only "." is its first character.
std::optional<std::string_view> name_extension(std::string_view name);
// folder joined with name by one "/".
std::string join_path(std::string_view folder, std::string_view name);
// The path below `root` when it lies below it (by components), else nullopt.
std::optional<std::string> relative_below(std::string_view path, std::string_view root);

}  // namespace qm::files
