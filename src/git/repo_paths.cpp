/*
 * Decides whether a path stays inside a folder. The relative checks look only at the text,
 * is_within and strip_root compare components in order, and none of these touch the disk.
 * parent_resolves_inside alone asks the file system: it resolves both paths and hands them to
 * is_within.
 */
#include "git/repo_paths.h"

namespace qm::git {

bool is_inside_relative_path(std::string_view path) {
  if (path.starts_with('/')) return false;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos) == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

std::optional<std::string> normal_relative_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return std::nullopt;
    // Empty parts come from doubled or trailing slashes: "a//./b/" splits into "a", "", ".", "b"
    // and "", and gives "a/b".
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool is_within(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // a trailing "/" on the base
    // "/a/b" is not a base of "/a/bc", which a plain text prefix would accept.
    if (p == path.end() || part != *p) return false;
    ++p;
  }
  return true;
}

bool parent_resolves_inside(const std::filesystem::path& top, std::string_view relative) {
  std::error_code ec;
  auto canonical_top = std::filesystem::canonical(top, ec);
  if (ec) return false;
  // weakly_canonical accepts a folder that does not exist yet. Only the parent is resolved, so a
  // link in the last name is not followed here.
  auto parent = std::filesystem::weakly_canonical((top / std::filesystem::path(relative)).parent_path(), ec);
  if (ec) return false;
  return is_within(canonical_top, parent);
}

std::optional<std::filesystem::path> strip_root(const std::filesystem::path& top, const std::filesystem::path& path) {
  auto t = top.begin(), p = path.begin();
  for (; t != top.end(); ++t) {
    if (t->empty()) continue;
    if (p == path.end() || *t != *p) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  // Equal paths leave nothing over and give none.
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace qm::git
