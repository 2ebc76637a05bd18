#pragma once
// The two ways a terminal runs a program inside a shell that stays open after
// it: the POSIX wrapper (a script given to bash, zsh or sh with "-c") and the
// PowerShell launcher (a script given as "-EncodedCommand"). The page stores
// launches built here and sends them back later, so both forms are fixed byte
// for byte and can be taken apart again.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::terminal {

// Argument list after "-c": script, shell path ("$0"), program ("$1"), program's
// arguments. The program runs with its arguments as separate words while the
// wrapper ignores Ctrl+C, then the shell replaces itself with an interactive
// login shell so the terminal stays at a prompt.
inline constexpr std::string_view kLoginWrapperScript =
    "program=$1; shift; trap : INT; MSYS2_ARG_CONV_EXCL='*' \"$program\" \"$@\"; trap - INT; exec \"$0\" --login -i";
// An older form that is still recognised, never produced.
inline constexpr std::string_view kShortWrapperScript =
    "program=$1; shift; trap : INT; \"$program\" \"$@\"; trap - INT; exec \"$0\"";

// The PowerShell launcher script, CR LF line ends, with one "__PAYLOAD__" where
// the base64 of the launch payload goes.
extern const std::string_view kPowerShellLauncherTemplate;

// A launched command: the program and its literal arguments. As a launch payload
// it is compact JSON {"args":[...],"program":"..."}.
struct ProfileCli {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ProfileCli&) const = default;
};

// Reads a ProfileCli: exactly "program" (text) and "args" (list of text).
Result<ProfileCli> read_profile_cli(const fw::json& value);

// The payload text {"args":[...],"program":"..."}; fails when a text cannot be written as JSON.
Result<std::string> write_launch_payload(std::string_view program, std::span<const std::string> args);

// The template with the payload's base64 in place, as UTF-16LE, in base64: the
// value that follows "-EncodedCommand".
Result<std::string> encode_powershell_launch(std::string_view program, std::span<const std::string> args);

// The script inside an "-EncodedCommand" value (base64 of UTF-16LE), as UTF-8;
// nothing for bad base64, an odd byte count or an unpaired surrogate.
std::optional<std::string> decode_powershell_script(std::string_view encoded);

// The index of the first argument equal to "-encodedcommand" in any ASCII case.
std::optional<size_t> find_encoded_command_flag(std::span<const std::string> args);

// The command inside a launch. A launch that is not wrapped is answered as it is;
// nothing when it is wrapped in a way this program did not build (someone else's
// "-c" command, an edited launcher) or the wrapper is incomplete.
std::optional<ProfileCli> unwrap_launch(std::string_view program, std::span<const std::string> args);

// The shell's own arguments in front of a recognised wrapper (for a PowerShell
// launch these end with "-NoLogo", "-NoExit"); nothing for a launch that is not
// wrapped or cannot be taken apart.
std::optional<std::vector<std::string>> shell_prefix_args(std::string_view program, std::span<const std::string> args);

}  // namespace qm::terminal
