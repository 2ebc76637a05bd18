#pragma once
// The shells installed on this machine, offered by the page as "New <shell>"
// entries; the first is the default. $SHELL comes first, then bash, zsh, fish,
// sh, nu and pwsh where they exist (PATH first, then /etc/shells). Nothing is
// cached and no shell is run: every call looks at the file system again.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::terminal {

struct ShellProfile {
  std::string name;  // menu name
  std::string path;  // the shell's executable
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // keys in ascending byte order
  bool is_default = false;
  bool operator==(const ShellProfile&) const = default;
};

// The variables a terminal inherits from the program, in this order; a detected
// shell's environment is these (when set and valid UTF-8) with TERM replaced.
inline constexpr std::array<const char*, 20> kInheritedEnvNames = {
    "PATH",     "SystemRoot", "USERPROFILE", "HOME",          "TERM",       "TEMP",        "TMP",
    "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMDATA", "COMPUTERNAME", "USERNAME", "PATHEXT", "COMSPEC",
    "DRIVERDATA", "HOMEDRIVE", "HOMEPATH", "ALLUSERSPROFILE", "OS", "PROCESSOR_ARCHITECTURE"};

// The inherited variables with TERM set to "xterm-256color".
std::map<std::string, std::string> base_shell_env();

// The first executable of that name in the folders of the process PATH.
std::optional<std::string> find_on_path(std::string_view name);

// Appends a shell (not default) unless the list already holds the same launch:
// the same arguments and the same path, or the same real file started under the
// same file name (/bin/bash and /usr/bin/bash; but sh is not bash even when it
// links to it, since a shell behaves by the name it is started as).
void push_detected_shell(std::vector<ShellProfile>& list, std::string name, std::string path,
                         std::vector<std::string> args, std::map<std::string, std::string> env);

struct ShellSources {
  std::filesystem::path etc_shells = "/etc/shells";
};

std::vector<ShellProfile> detect_shell_profiles(const ShellSources& sources = {});

fw::json shell_profile_json(const ShellProfile& shell);

// The command body of `detect_shells`: the array of detected shells; never fails.
Result<fw::json> detect_shells(const ShellSources& sources = {});

}  // namespace qm::terminal
