#pragma once
// Which windows may call which framework plug-in commands. A capability names
// windows (a label, or a pattern whose "*" matches any run of characters) and
// the permissions they get. Permissions are "<plugin>:allow-<command>", plus
// "core:default" for the framework's own core commands. Once an application
// declares capabilities, a window that none of them names may call no plug-in
// command at all; an application that declares none (a bare test application)
// is not checked.
#include <string>
#include <string_view>
#include <vector>

namespace qm::fw {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// The application's own windows: "main" and those whose label begins "detached-".
// Only they get the page bridge, the navigation guard and the default capability.
inline constexpr const char* kAppWindowPatterns[] = {"main", "detached-*"};
bool is_app_window_label(std::string_view label);

// "*" matches any run of characters (also none); everything else literally.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether "plugin:<plugin>|<command>" may be called from the window (true when
// no capability is declared).
bool plugin_command_allowed(const std::vector<Capability>& capabilities, std::string_view window,
                            std::string_view plugin, std::string_view command);

// The refusal's sentence.
std::string plugin_command_refusal(std::string_view plugin, std::string_view command);

}  // namespace qm::fw
