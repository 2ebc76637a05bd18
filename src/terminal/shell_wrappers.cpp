/*
 * Packs a program with its arguments into a PowerShell launcher, and takes such launchers and the
 * POSIX "-c" wrappers apart again. Packing nests two layers: the JSON payload goes into the script
 * template as base64, and the whole script becomes UTF-16LE inside a second base64. unwrap_launch
 * peels these off in reverse and accepts a script only if rebuilding it around the payload found
 * gives the same text, so template, writer and parser must change together. shell_prefix_args
 * relies on that check before it returns the arguments in front of the wrapper.
 */
#include "terminal/shell_wrappers.h"

#include "core/text.h"

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/unicode_text.h"
#include "terminal/record_reader.h"

namespace qm::terminal {
using fw::json;

// PowerShell 5 drops empty arguments and embedded quotes when it starts a native
// program, so the launcher quotes the command line itself and starts the program
// directly, in a child scope so the shell left open keeps the user's settings.
const std::string_view kPowerShellLauncherTemplate =
    "# Runs in a child scope: the shell left open after the CLI keeps the user's own settings.\r\n"
    "& {\r\n"
    "$ErrorActionPreference = 'Stop'\r\n"
    "# PowerShell 5's native argument binder drops empty strings and embedded quotes.\r\n"
    "Add-Type -TypeDefinition @'\r\n"
    "using System;\r\n"
    "using System.Linq;\r\n"
    "using System.Text;\r\n"
    "public static class QuillmereArgv {\r\n"
    "    public static string Quote(string value) {\r\n"
    "        var result = new StringBuilder(\"\\\"\");\r\n"
    "        int slashes = 0;\r\n"
    "        foreach (char ch in value) {\r\n"
    "            if (ch == '\\\\') { slashes++; continue; }\r\n"
    "            if (ch == '\"') { result.Append('\\\\', slashes * 2 + 1); }\r\n"
    "            else { result.Append('\\\\', slashes); }\r\n"
    "            result.Append(ch); slashes = 0;\r\n"
    "        }\r\n"
    "        result.Append('\\\\', slashes * 2); result.Append('\"');\r\n"
    "        return result.ToString();\r\n"
    "    }\r\n"
    "    public static string Join(string[] values) { return String.Join(\" \", values.Select(Quote)); }\r\n"
    "}\r\n"
    "'@\r\n"
    "$launch = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__PAYLOAD__')) | ConvertFrom-Json\r\n"
    "$info = New-Object Diagnostics.ProcessStartInfo\r\n"
    "$info.FileName = [string]$launch.program\r\n"
    "$info.Arguments = [QuillmereArgv]::Join([string[]]$launch.args)\r\n"
    "$info.UseShellExecute = $false\r\n"
    "$process = [Diagnostics.Process]::Start($info)\r\n"
    "try { $process.WaitForExit(); $global:LASTEXITCODE = $process.ExitCode }\r\n"
    "finally { $process.Dispose() }\r\n"
    "}\r\n";

namespace {

constexpr std::string_view kPayloadMarker = "__PAYLOAD__";
// Must equal the template text directly before the marker and occur nowhere earlier in the
// template, because unwrapping takes the first match.
constexpr std::string_view kPayloadOpen = "FromBase64String('";


// The template must contain the marker, since the result of find is used unchecked and replace
// throws at npos. The payload goes between single quotes without escaping, which works because
// base64 contains no quote.
std::string launcher_script(std::string_view payload_base64) {
  std::string script(kPowerShellLauncherTemplate);
  size_t at = script.find(kPayloadMarker);
  script.replace(at, kPayloadMarker.size(), payload_base64);
  return script;
}

std::string to_utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t pos = 0; pos < utf8.size();) {
    Utf8Char c = decode_utf8_at(utf8, pos);
    pos += c.length;
    // Invalid input becomes U+FFFD, so the output never holds an unpaired surrogate.
    char32_t cp = c.valid ? c.code_point : 0xFFFD;
    if (cp >= 0x10000) {
      // For example U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200. The
      // units are D83D and DE00, written as the bytes 3D D8 00 DE.
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit_at = [&](size_t i) {
    // Going through unsigned char keeps a low byte of 0x80 or more from being sign-extended over
    // the high byte.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The size is even, so when index i + 2 exists, i + 3 does too and the low half can be read
      // whole.
      if (i + 2 >= bytes.size()) return std::nullopt;
      char16_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
      // Steps over the low half; the loop's own increment steps over the high half.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The index of the first "-c" when a wrapper script follows it; otherwise nothing,
// with `found_c` telling whether there was a "-c" at all.
std::optional<size_t> find_posix_wrapper(std::span<const std::string> args, bool& found_c) {
  found_c = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "-c") continue;
    found_c = true;
    if (i + 1 < args.size() && (args[i + 1] == kLoginWrapperScript || args[i + 1] == kShortWrapperScript)) return i;
    // The first "-c" decides. A later one is not searched for, even if a known wrapper script
    // follows it.
    return std::nullopt;
  }
  return std::nullopt;
}

// flag is the index of the encoded-command switch, and the script is the argument after it;
// anything further on is ignored. Each step that fails answers nothing, so a caller cannot tell a
// damaged launcher from a foreign one.
std::optional<ProfileCli> unwrap_powershell(std::span<const std::string> args, size_t flag) {
  if (flag + 1 >= args.size()) return std::nullopt;
  std::optional<std::string> script = decode_powershell_script(args[flag + 1]);
  if (!script) return std::nullopt;
  size_t open = script->find(kPayloadOpen);
  if (open == std::string::npos) return std::nullopt;
  size_t start = open + kPayloadOpen.size();
  size_t close = script->find('\'', start);
  if (close == std::string::npos) return std::nullopt;
  // A view into script, which must stay alive and unchanged until the payload is decoded.
  std::string_view payload_text = std::string_view(*script).substr(start, close - start);
  // Only this program's own launcher is taken apart; line ends may have been changed.
  if (crlf_to_lf(*script) != crlf_to_lf(launcher_script(payload_text))) return std::nullopt;
  auto payload = base64_decode(payload_text);
  if (!payload) return std::nullopt;
  auto parsed = parse_json_strict<json>(*payload, {.max_depth = 128, .keep_last_duplicate = true});
  if (!parsed) return std::nullopt;
  auto cli = read_profile_cli(*parsed);
  if (!cli) return std::nullopt;
  return std::move(*cli);
}

}  // namespace

Result<ProfileCli> read_profile_cli(const json& value) {
  static constexpr RecordField kFields[] = {{"program"}, {"args"}};
  ProfileCli cli;
  TRY_STATUS(read_record(value, "ProfileCli", kFields, [&](size_t i, const json& v) -> Status {
    // i is the field's position in kFields, so reordering that list means changing this test as
    // well.
    if (i == 0) {
      cli.program = TRY(read_string(v));
    } else {
      cli.args = TRY(read_string_list(v));
    }
    return {};
  }));
  return cli;
}

Result<std::string> write_launch_payload(std::string_view program, std::span<const std::string> args) {
  json payload = json::object();
  // Created up front so that a program without arguments gives "args":[] and not null.
  payload["args"] = json::array();
  for (const std::string& a : args) payload["args"].push_back(a);
  payload["program"] = std::string(program);
  // dump throws on text that is not valid UTF-8; the exception ends here and becomes an ordinary
  // error.
  try {
    return payload.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// The inner base64 keeps quotes and non-ASCII characters of the command out of the script text.
// The outer one carries the UTF-16LE form that PowerShell expects after this switch.
Result<std::string> encode_powershell_launch(std::string_view program, std::span<const std::string> args) {
  std::string payload = TRY(write_launch_payload(program, args));
  return base64_encode(to_utf16le(launcher_script(base64_encode(payload))));
}

std::optional<std::string> decode_powershell_script(std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes) return std::nullopt;
  return from_utf16le(*bytes);
}

std::optional<size_t> find_encoded_command_flag(std::span<const std::string> args) {
  constexpr std::string_view kFlag = "-encodedcommand";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Equal length keeps k within kFlag, and it means that a shortened switch such as "-enc" does
    // not match.
    if (a.size() != kFlag.size()) continue;
    bool same = true;
    for (size_t k = 0; k < a.size() && same; ++k) {
      same = ascii_lower(a[k]) == kFlag[k];
    }
    if (same) return i;
  }
  return std::nullopt;
}

std::optional<ProfileCli> unwrap_launch(std::string_view program, std::span<const std::string> args) {
  // The encoded switch takes precedence over "-c", and its answer is final: a launcher that cannot
  // be read is not tried as a POSIX wrapper or passed on as a plain command.
  if (auto flag = find_encoded_command_flag(args)) return unwrap_powershell(args, *flag);
  bool found_c = false;
  std::optional<size_t> c = find_posix_wrapper(args, found_c);
  if (!found_c) return ProfileCli{std::string(program), std::vector<std::string>(args.begin(), args.end())};
  // The script, the shell path and the program must follow the "-c".
  if (!c || args.size() - *c - 1 < 3) return std::nullopt;
  // With the arguments --login, -i, -c, script, /bin/bash, git, status the "-c" is at 2 and four
  // words follow it. The program is then index 5, git, and its arguments start at index 6. With
  // just three words after "-c" the list is empty.
  return ProfileCli{args[*c + 3], std::vector<std::string>(args.begin() + static_cast<ptrdiff_t>(*c) + 4, args.end())};
}

std::optional<std::vector<std::string>> shell_prefix_args(std::string_view program, std::span<const std::string> args) {
  // Checks the whole wrapper first, so a prefix is never given for a launch whose command cannot
  // be recovered.
  if (!unwrap_launch(program, args)) return std::nullopt;
  if (auto flag = find_encoded_command_flag(args)) {
    // The switch itself is left out: -NoLogo, -NoExit, -EncodedCommand, value has it at index 2
    // and gives the first two.
    return std::vector<std::string>(args.begin(), args.begin() + static_cast<ptrdiff_t>(*flag));
  }
  bool found_c = false;
  if (auto c = find_posix_wrapper(args, found_c)) {
    return std::vector<std::string>(args.begin(), args.begin() + static_cast<ptrdiff_t>(*c));
  }
  // Reached by a plain launch, which unwrap_launch answers as it is although there is no wrapper
  // to stand in front of.
  return std::nullopt;
}

}  // namespace qm::terminal
