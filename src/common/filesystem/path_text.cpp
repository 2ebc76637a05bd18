/*
 * Works on paths as text, with path_components as the base of the other questions. Because
 * comparisons use its component lists, repeated slashes, "." and a trailing slash make no
 * difference.
 */
#include "common/filesystem/path_text.h"

namespace qm::files {

// "/a//./b/" gives "a" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool passes_path_rule(std::string_view path) {
  if (!is_absolute_path(path)) return false;
  for (auto c : path_components(path))
    if (c == "..") return false;
  return true;
}

bool same_path(std::string_view a, std::string_view b) {
  // Components lose the leading slash, so "/a" and "a" differ only by the absolute test.
  return is_absolute_path(a) == is_absolute_path(b) && path_components(a) == path_components(b);
}

// Whole components are compared: "/a/b" starts with "/a", but "/ab" does not.
bool path_starts_with(std::string_view path, std::string_view base) {
  if (is_absolute_path(path) != is_absolute_path(base)) return false;
  auto p = path_components(path), b = path_components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::optional<std::string_view> final_name(std::string_view path) {
  auto c = path_components(path);
  if (c.empty() || c.back() == "..") return std::nullopt;
  return c.back();
}

// Rebuilt from the components, so "/a//b/" gives the tidied "/a".
std::optional<std::string> parent_path(std::string_view path) {
  auto c = path_components(path);
  if (c.empty()) return std::nullopt;
  c.pop_back();
  std::string out = is_absolute_path(path) ? "/" : "";
  for (size_t i = 0; i < c.size(); ++i) {
    if (i > 0) out += '/';
    out += c[i];
  }
  if (out.empty()) return std::nullopt;  // a relative single name has an empty parent
  return out;
}

// "a.tar.gz" gives "gz", ".profile" gives none, and "a." gives an empty extension.
std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The slash is added only if missing: "/" and "a" give "/a". An empty folder also gives "/a".
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/r/x/y" below "/r" skips one component and gives "x/y". Equal paths give an empty string, not
// nullopt.
std::optional<std::string> relative_below(std::string_view path, std::string_view root) {
  if (!path_starts_with(path, root)) return std::nullopt;
  auto p = path_components(path);
  size_t skip = path_components(root).size();
  std::string out;
  for (size_t i = skip; i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

}  // namespace qm::files
