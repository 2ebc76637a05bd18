/*
 * Reads launch profiles from JSON and turns one into the program and argument list that a terminal
 * is opened with. Reading checks only the shape; the limits on name and arguments are checked when
 * the profile is resolved. Resolving finds the program, passes it through the caller's steps,
 * joins the arguments and, when a shell is named, wraps them in that shell's launch. The first
 * check or step that fails ends the work with an error.
 */
#include "terminal/launch_profile.h"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "integrations/ai_runtime.h"
#include "integrations/cli_lookup.h"
#include "integrations/cli_paths.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "terminal/record_reader.h"

namespace qm::terminal {
using fw::json;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLimitsSentence = "Use a profile name and at most 256 valid literal arguments.";
constexpr const char* kNotFoundSentence = "CLI executable not found. Check the profile path.";
constexpr const char* kShellGoneSentence = "The selected shell is no longer installed.";
constexpr const char* kUnsupportedHostSentence =
    "Unsupported profile host. Choose Direct, PowerShell, bash, zsh or sh for this platform.";

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<ShellHost> read_shell_host(const json& value) {
  // The callback's index is the position in this table, so the order here and the branch below
  // must change together.
  static constexpr RecordField kFields[] = {{"path"}, {"args"}};
  ShellHost host;
  TRY_STATUS(read_record(value, "ShellHost", kFields, [&](size_t i, const json& v) -> Status {
    if (i == 0) {
      host.path = TRY(read_string(v));
    } else {
      host.args = TRY(read_string_list(v));
    }
    return {};
  }));
  return host;
}

// One argument that is too long or holds a NUL fails the whole profile. The count is tested before
// the loop, so with 257 arguments `ok` is already false and none of them is scanned.
Status check_limits(const LaunchProfile& p) {
  bool ok = p.name.size() <= kMaxProfileNameBytes && !trim_unicode_white_space(p.name).empty() &&
            p.args.size() <= kMaxProfileArgs;
  for (size_t i = 0; ok && i < p.args.size(); ++i) ok = !has_nul(p.args[i]) && p.args[i].size() <= kMaxProfileArgBytes;
  if (!ok) return fail(kLimitsSentence);
  return {};
}


}  // namespace

Result<LaunchProfile> read_launch_profile(const json& value) {
  static constexpr RecordField kFields[] = {{"id"}, {"name"}, {"program"}, {"args"}, {"shell", /*optional=*/true}};
  LaunchProfile profile;
  TRY_STATUS(read_record(value, "LaunchProfile", kFields, [&](size_t i, const json& v) -> Status {
    switch (i) {
      case 0: profile.id = TRY(read_string(v)); break;
      case 1: profile.name = TRY(read_string(v)); break;
      case 2: profile.program = TRY(read_string(v)); break;
      case 3: profile.args = TRY(read_string_list(v)); break;
      default:
        // An explicit null means the same as a missing "shell" key: a direct launch without a
        // host.
        if (v.is_null()) {
          profile.shell.reset();
        } else {
          profile.shell = TRY(read_shell_host(v));
        }
    }
    return {};
  }));
  return profile;
}

CliProgramSteps direct_cli_program_steps() {
  return {
      .resolve_entry_point = [](const std::string& candidate) -> Result<std::string> { return candidate; },
      .validate = [](const std::string&) -> Status { return {}; },
      .command = [](const std::string& file) -> Result<ProfileCli> { return ProfileCli{file, {}}; },
  };
}

CliProgramSteps cli_program_steps() {
  return {
      .resolve_entry_point = [](const std::string& candidate) -> Result<std::string> {
        auto entry = TRY(integrations::resolve_cli_entry_point(candidate));
        return entry.string();
      },
      .validate = [](const std::string& file) -> Status {
        integrations::AiRuntime runtime{file, ""};
        return integrations::validate_ai_runtime(runtime, "codex");
      },
      .command = [](const std::string& file) -> Result<ProfileCli> {
        ProcessSpec spec = TRY(integrations::cli_command(file));
        return ProfileCli{spec.program, spec.args};
      },
  };
}

Result<ProfileLaunch> resolve_profile_launch(const LaunchProfile& profile, const CliProgramSteps& steps) {
  TRY_STATUS(check_limits(profile));

  auto cleaned = integrations::clean_path_input(profile.program);
  if (!cleaned) return fail(std::move(cleaned.error()));
  const std::string& program = *cleaned;
  std::string candidate;
  // An absolute path is taken as given; anything else, such as a bare "codex", goes through the
  // lookup, whose own error is replaced by one fixed sentence.
  if (program.starts_with('/')) {
    candidate = program;
  } else {
    auto found = integrations::find_cli_executable(program);
    if (!found) return fail(kNotFoundSentence);
    candidate = to_lossy_utf8(found->native());
  }
  // The order matters: validation and the command both need the file that really runs, not the
  // launcher that was found.
  std::string file = TRY(steps.resolve_entry_point(candidate));
  TRY_STATUS(steps.validate(file));
  ProfileCli command = TRY(steps.command(file));

  std::string command_program = to_lossy_utf8(command.program);
  std::vector<std::string> launch_args;
  launch_args.reserve(command.args.size() + profile.args.size());
  // The command's own arguments must come before the profile's. With a command of node and
  // [cli.js] and profile arguments [--x], the list is [cli.js, --x], so --x reaches the script and
  // not node.
  for (const std::string& a : command.args) launch_args.push_back(to_lossy_utf8(a));
  launch_args.insert(launch_args.end(), profile.args.begin(), profile.args.end());

  if (!profile.shell) return ProfileLaunch{std::move(command_program), std::move(launch_args)};

  std::string shell_path = TRY(integrations::clean_path_input(profile.shell->path));
  // With the error_code overload, a path that can't be examined counts as not installed instead of
  // throwing. A NUL in a shell argument ends in the same sentence.
  std::error_code ec;
  bool installed = fs::is_regular_file(fs::path(shell_path), ec);
  for (const std::string& a : profile.shell->args) installed = installed && !has_nul(a);
  if (!installed) return fail(kShellGoneSentence);

  std::string stem = ascii_lower(fs::path(shell_path).stem().string());
  ProfileLaunch launch{shell_path, profile.shell->args};
  if (stem == "sh" || stem == "zsh" || stem == "bash") {
    // Any POSIX shell hosts the login wrapper here; "$0" is the shell itself.
    launch.shell_args.push_back("-c");
    launch.shell_args.emplace_back(kLoginWrapperScript);
    launch.shell_args.push_back(shell_path);
    // What follows "$0" becomes the script's positional parameters, so no argument is pasted into
    // shell text. For node with [cli.js, --x], $1 is node, $2 is cli.js and $3 is --x.
    launch.shell_args.push_back(std::move(command_program));
    launch.shell_args.insert(launch.shell_args.end(), launch_args.begin(), launch_args.end());
    return launch;
  }
  if (stem == "pwsh" || stem == "powershell") {
    std::string encoded = TRY(encode_powershell_launch(command_program, launch_args));
    // -EncodedCommand takes the next argument as its value, so the encoded text must be pushed
    // right after it; -NoExit keeps the shell open once the command ends.
    for (const char* a : {"-NoLogo", "-NoExit", "-EncodedCommand"}) launch.shell_args.emplace_back(a);
    launch.shell_args.push_back(std::move(encoded));
    return launch;
  }
  return fail(kUnsupportedHostSentence);
}

Result<json> resolve_terminal_profile(const LaunchProfile& profile, const CliProgramSteps& steps) {
  ProfileLaunch launch = TRY(resolve_profile_launch(profile, steps));
  json out = json::object();
  out["shellPath"] = launch.shell_path;
  out["shellArgs"] = launch.shell_args;
  return out;
}

}  // namespace qm::terminal
