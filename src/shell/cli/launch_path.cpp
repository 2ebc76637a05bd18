/*
 * Expands the path written on a command line, joins it to the launch folder, tidies it as text and
 * then checks that the result exists. The tidying does not follow symbolic links, so "link/.."
 * becomes the folder holding the link, not the parent of its target. The check runs on the tidied
 * form because that is the one returned.
 */
#include "shell/cli/launch_path.h"

#include <string>
#include <vector>

namespace qm::shell {

// "/a/./b//../c" gives "/a/c", "/.." gives "/", "a/.." gives "." and an empty path stays empty.
// The parts are views into the path's own text.
std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return {};
  bool rooted = text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not removed by the next one, so "../../x" stays whole.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);  // nothing to remove in a relative path: keep it
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<LaunchArgs> resolve_launch_path(LaunchArgs args, const std::filesystem::path& launch_folder,
                                       const std::optional<std::filesystem::path>& home) {
  std::filesystem::path written;
  if (args.path) {
    written = *args.path;
  } else if (args.terminal || args.agent) {
    written = launch_folder;
  } else {
    return args;
  }

  std::filesystem::path path = written;
  const std::string& text = written.native();
  if (home) {
    // "~name" matches neither form and stays an ordinary relative name.
    if (text == "~") path = *home;
    else if (text.starts_with("~/")) path = *home / text.substr(2);
  }

  // An absolute right-hand side replaces the left one, so the launch folder matters only for
  // relative paths.
  std::filesystem::path joined = launch_folder / path;
  std::filesystem::path full;
  if (!joined.empty()) {
    std::error_code ec;
    full = std::filesystem::absolute(joined, ec);
    if (ec) full.clear();
  }
  std::filesystem::path normal = normalize_lexically(full);

  std::error_code ec;
  if (full.empty() || !std::filesystem::exists(normal, ec)) return fail("No such file or folder: " + written.string());
  args.path = std::move(normal);
  return args;
}

}  // namespace qm::shell
