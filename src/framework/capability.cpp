/*
 * Decides whether a window may call a plug-in command, by comparing text. The plug-in and command
 * names are joined into one permission string, which is looked for in the capabilities whose
 * window patterns match the caller's label. Grants only add up: no entry can take away what
 * another gives. The refusal sentence builds its permission with the same helper as the check, so
 * the two agree.
 */
#include "framework/capability.h"

#include <algorithm>
#include <array>

namespace qm::fw {
namespace {
// What "core:default" grants: the framework's own plug-in commands that any
// application page may use.
constexpr std::array<std::string_view, 1> kCoreDefault = {"app:allow-version"};

std::string permission_for(std::string_view plugin, std::string_view command) {
  return std::string(plugin) + ":allow-" + std::string(command);
}
}  // namespace

bool is_app_window_label(std::string_view label) {
  for (const char* pattern : kAppWindowPatterns)
    if (label_matches(pattern, label)) return true;
  return false;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: enough for "*" alone.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for no characters; mark remembers where its run begins.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. With
      // "*-b" and "a-c-b", the try at the first "-" fails on "c", and the star grows to "a-c"
      // before the rest fits.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the label was too short: "mai" does not match "main".
  return p == pattern.size();
}

bool plugin_command_allowed(const std::vector<Capability>& capabilities, std::string_view window,
                            std::string_view plugin, std::string_view command) {
  if (capabilities.empty()) return true;
  const std::string wanted = permission_for(plugin, command);
  const bool core = std::find(kCoreDefault.begin(), kCoreDefault.end(), wanted) != kCoreDefault.end();
  for (const auto& cap : capabilities) {
    bool names_window = std::any_of(cap.windows.begin(), cap.windows.end(),
                                    [&](const std::string& pattern) { return label_matches(pattern, window); });
    if (!names_window) continue;
    for (const auto& perm : cap.permissions) {
      if (perm == wanted) return true;
      // "core:default" covers only what kCoreDefault lists; other commands need their exact
      // permission.
      if (core && perm == "core:default") return true;
    }
  }
  return false;
}

std::string plugin_command_refusal(std::string_view plugin, std::string_view command) {
  return std::string(plugin) + "." + std::string(command) +
         " not allowed. Permissions associated with this command: " + permission_for(plugin, command);
}

}  // namespace qm::fw
