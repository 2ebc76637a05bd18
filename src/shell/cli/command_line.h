#pragma once
// The command line "quillmere [path] [options]": its parser (the same rules for
// the program's own arguments and for a second launch's), the help text and the
// version line.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qm::shell {

struct LaunchArgs {
  std::optional<std::filesystem::path> path = {};  // as written until resolve_launch_path, then absolute
  bool terminal = false;
  std::optional<std::string> agent = {};
  std::optional<std::string> panel = {};     // "files", "git" or "calendar"
  std::optional<std::string> settings = {};  // the empty text: Settings without a page
  bool operator==(const LaunchArgs&) const = default;
};

struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};
struct VersionRequested {
  bool operator==(const VersionRequested&) const = default;
};
using CliOutcome = std::variant<LaunchArgs, HelpRequested, VersionRequested>;

// Both take the whole argument list and skip its first element (the program
// path). A failure carries the sentence shown to the user.
Result<CliOutcome> parse_launch_args(std::span<const std::string> args);
Result<CliOutcome> parse_cli_args(std::span<const std::string> args);

// Exactly as printed, each line ended by a line feed.
const std::string& help_text();
std::string version_line();

// Prints the help text or the version line to standard output and answers true
// when the arguments asked for one; otherwise prints nothing (errors included:
// the first launch's queueing reports them) and answers false.
bool cli_print_info(std::span<const std::string> args);

}  // namespace qm::shell
