/*
 * Pins down how a program and its arguments are packed into a shell launch and taken out again,
 * for POSIX shells and for PowerShell. The first tests fix the script texts and the payload
 * format. The later ones build on them: a launch is encoded, decoded and unwrapped, and then
 * damaged copies must be refused. Unwrapping has three outcomes that the cases keep apart: the
 * inner program, the shell itself when nothing is wrapped, and no value when a command is present
 * but is not a known wrapper.
 */
#include "terminal/shell_wrappers.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace qm::terminal {
namespace {

using Args = std::vector<std::string>;

// Hashes in one call and writes each byte as two lowercase digits, high half first: the byte 0xb8
// gives index 11, 'b', then index 8, '8'. SHA-256 sets the length to 32, so the result has 64
// characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Args pwsh_launch(const std::string& encoded) { return {"-NoLogo", "-NoExit", "-EncodedCommand", encoded}; }

// The page stores launches built by earlier versions and sends them back, so the
// scripts must never change by a byte.
TEST(ShellWrappers, ScriptsAreFixedByteForByte) {
  EXPECT_EQ(kLoginWrapperScript,
            R"(program=$1; shift; trap : INT; MSYS2_ARG_CONV_EXCL='*' "$program" "$@"; trap - INT; exec "$0" --login -i)");
  EXPECT_EQ(kLoginWrapperScript.size(), 104u);
  EXPECT_EQ(kShortWrapperScript, R"(program=$1; shift; trap : INT; "$program" "$@"; trap - INT; exec "$0")");
  EXPECT_EQ(kShortWrapperScript.size(), 69u);

  EXPECT_EQ(kPowerShellLauncherTemplate.size(), 1385u);
  // The digest covers the whole template, so an edit that keeps the length still fails here. The
  // checks around it narrow down what changed, such as an editor turning CRLF into LF.
  EXPECT_EQ(sha256_hex(kPowerShellLauncherTemplate), "b8b8bde49710c1bd441d1c6b73154c9d83e86842e2bac6e5c2199ca829f9a05f");
  size_t lines = 0;
  for (size_t i = 0; i < kPowerShellLauncherTemplate.size(); ++i) {
    if (kPowerShellLauncherTemplate[i] == '\n') {
      ++lines;
      EXPECT_EQ(kPowerShellLauncherTemplate[i - 1], '\r') << "line " << lines;
    }
  }
  EXPECT_EQ(lines, 33u);
  EXPECT_TRUE(kPowerShellLauncherTemplate.ends_with("}\r\n"));
  // Equal first and last positions rule out a second marker. A template with no marker would also
  // compare equal (npos on both sides), but then the replace in the encoding test throws.
  EXPECT_EQ(kPowerShellLauncherTemplate.find("__PAYLOAD__"), kPowerShellLauncherTemplate.rfind("__PAYLOAD__"));
}

TEST(ShellWrappers, PayloadIsCompactJsonWithArgsFirst) {
  EXPECT_EQ(write_launch_payload("C:\\tools\\agent.exe", Args{}).value(),
            R"({"args":[],"program":"C:\\tools\\agent.exe"})");
  EXPECT_EQ(write_launch_payload("C:\\tools\\agent.exe", Args{"-m", "x"}).value(),
            R"({"args":["-m","x"],"program":"C:\\tools\\agent.exe"})");
  EXPECT_EQ(write_launch_payload("/usr/bin/agent", Args{"caf\u00e9", "\"q\"\n"}).value(),
            "{\"args\":[\"caf\u00e9\",\"\\\"q\\\"\\n\"],\"program\":\"/usr/bin/agent\"}");
  // The byte 0xff cannot occur in UTF-8, so the argument has no JSON form and the result is empty.
  EXPECT_FALSE(write_launch_payload("/usr/bin/agent", Args{"\xff"}).has_value());
}

TEST(ShellWrappers, EncodedLauncherIsTheTemplateInUtf16LittleEndian) {
  std::string encoded = encode_powershell_launch("C:\\tools\\agent.exe", Args{}).value();
  std::string payload = base64_encode(R"({"args":[],"program":"C:\\tools\\agent.exe"})");
  std::string expected(kPowerShellLauncherTemplate);
  // 11 is the length of the marker, so the payload takes its place exactly.
  expected.replace(expected.find("__PAYLOAD__"), 11, payload);

  std::string utf16 = base64_decode(encoded).value();
  // Two bytes per character also means no byte order mark. This must be an ASSERT, because the
  // loop indexes up to twice the expected size.
  ASSERT_EQ(utf16.size(), expected.size() * 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(utf16[2 * i], expected[i]) << i;
    // A zero high byte holds only while the script is plain ASCII. Base64 keeps the payload ASCII
    // too, whatever the program or arguments contain.
    ASSERT_EQ(utf16[2 * i + 1], '\0') << i;
  }
  EXPECT_EQ(decode_powershell_script(encoded), expected);
}

TEST(ShellWrappers, PowerShellRoundTripKeepsEveryArgument) {
  // No arguments and one empty argument are different launches and must come back different. The
  // others aim at characters that quoting tends to damage: spaces at the ends, quotes, backslashes
  // before a quote or at the end, and characters beyond 16 bits.
  const std::vector<ProfileCli> cases = {
      {"C:\\tools\\agent.exe", {}},
      {"/usr/bin/agent", {""}},
      {"/usr/bin/agent", {"two words", "", "  lead and trail  "}},
      {"/usr/bin/agent", {"\"quoted\"", "say \"hi\""}},
      {"C:\\Program Files\\agent.exe", {"trailing\\", "trailing\\\\", "mid\\\"dle"}},
      {"/opt/\u00e9l\u00e8ve/agent", {"\u65e5\u672c\u8a9e", "\U0001F600", "tab\there"}},
  };
  for (const ProfileCli& c : cases) {
    std::string encoded = encode_powershell_launch(c.program, c.args).value();
    auto inner = unwrap_launch("pwsh", pwsh_launch(encoded));
    ASSERT_TRUE(inner.has_value()) << c.program;
    EXPECT_EQ(*inner, c);
  }
}

TEST(ShellWrappers, FlagIsFoundInAnyCaseButPosixSwitchOnlyInLowerCase) {
  std::string encoded = encode_powershell_launch("/usr/bin/agent", Args{"x"}).value();
  EXPECT_EQ(find_encoded_command_flag(Args{"-NoLogo", "-ENCODEDCOMMAND", encoded}), 1u);
  // A longer word that merely starts with the flag does not match.
  EXPECT_EQ(find_encoded_command_flag(Args{"-EncodedCommandX", "-c"}), std::nullopt);
  EXPECT_EQ(unwrap_launch("pwsh", Args{"-encodedCOMMAND", encoded}), (ProfileCli{"/usr/bin/agent", {"x"}}));

  // "-C" is not the POSIX switch: the launch is not wrapped at all.
  Args upper = {"-C", std::string(kLoginWrapperScript), "/bin/bash", "agent"};
  // An unwrapped launch comes back as the shell with its arguments untouched, not as an empty
  // result.
  EXPECT_EQ(unwrap_launch("/bin/bash", upper), (ProfileCli{"/bin/bash", upper}));
}

TEST(ShellWrappers, TakesPosixLaunchesApart) {
  const std::string login(kLoginWrapperScript), short_script(kShortWrapperScript);
  struct Case {
    const char* what;
    Args args;
    std::optional<ProfileCli> inner;
  };
  // After the script comes the word the shell sees as $0, then the program as $1, then its
  // arguments. With "claude", "", "a b" the program is claude and the empty argument survives. The
  // short wrapper case names /bin/zsh as $0 while the launch uses /bin/bash, so the two need not
  // agree.
  const Case cases[] = {
      {"plain shell", {"--login", "-i"}, ProfileCli{"/bin/bash", {"--login", "-i"}}},
      {"no arguments", {}, ProfileCli{"/bin/bash", {}}},
      {"login wrapper", {"--login", "-c", login, "/bin/bash", "claude", "", "a b"},
       ProfileCli{"claude", {"", "a b"}}},
      {"short wrapper", {"-c", short_script, "/bin/zsh", "codex"}, ProfileCli{"codex", {}}},
      {"someone else's command", {"-c", "claude --resume x"}, std::nullopt},
      {"-c last", {"-i", "-c"}, std::nullopt},
      {"wrapper without program", {"-c", login, "/bin/bash"}, std::nullopt},
      {"script with a changed byte", {"-c", login + " ", "/bin/bash", "claude"}, std::nullopt},
      {"only the first -c counts", {"-c", "echo", "-c", login, "/bin/bash", "claude"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_launch("/bin/bash", c.args), c.inner) << c.what;
}

TEST(ShellWrappers, RefusesLaunchersItDidNotBuild) {
  std::string encoded = encode_powershell_launch("/usr/bin/agent", Args{"-m", "x"}).value();
  std::string script = decode_powershell_script(encoded).value();
  // Widens each char with a zero byte, which is correct UTF-16LE only for ASCII text such as these
  // scripts.
  auto reencode = [](std::string_view text) {
    std::string utf16;
    for (char ch : text) {
      utf16 += ch;
      utf16 += '\0';
    }
    return base64_encode(utf16);
  };
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the search text
    // cannot loop forever.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  std::string payload_of_extra_key = base64_encode(R"({"args":[],"program":"a","extra":1})");
  std::string marker_start = "FromBase64String('";
  size_t p0 = script.find(marker_start) + marker_start.size();
  // Swaps only the payload: it runs from p0 to the next single quote, a character base64 never
  // uses. The rest of the script stays genuine, so the extra key alone must cause the refusal.
  std::string with_extra_key = script.substr(0, p0) + payload_of_extra_key + script.substr(script.find('\'', p0));

  // Line ends changed to LF alone still count as the program's launcher.
  EXPECT_EQ(unwrap_launch("pwsh", pwsh_launch(reencode(replace_all(script, "\r\n", "\n")))),
            (ProfileCli{"/usr/bin/agent", {"-m", "x"}}));

  struct Case {
    const char* what;
    Args args;
  };
  // Each case breaks a different condition. The added space leaves a readable payload, yet the
  // script no longer matches. "abc" is three bytes, which cannot be whole 16-bit units. The
  // surrogate case is 0xD800 followed by 'A', and its explicit length of 4 keeps the zero bytes
  // that would otherwise end the string.
  const Case cases[] = {
      {"one space added", pwsh_launch(reencode(" " + script))},
      {"flag is last", {"-NoLogo", "-EncodedCommand"}},
      {"not base64", pwsh_launch("###")},
      {"base64 without padding", pwsh_launch("YQBiAA")},  // "ab" in UTF-16LE is "YQBiAA=="
      {"odd byte count", pwsh_launch(base64_encode("abc"))},
      {"unpaired surrogate", pwsh_launch(base64_encode(std::string("\x00\xd8\x41\x00", 4)))},
      {"no payload opener", pwsh_launch(reencode("Write-Host hi"))},
      {"payload with an unknown key", pwsh_launch(reencode(with_extra_key))},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_launch("pwsh", c.args), std::nullopt) << c.what;
}

TEST(ShellWrappers, ShellPrefixIsWhatComesBeforeTheWrapper) {
  std::string encoded = encode_powershell_launch("/usr/bin/agent", Args{}).value();
  // The prefix is everything before the flag, including the switches that normally accompany a
  // wrapped launch.
  EXPECT_EQ(shell_prefix_args("pwsh", Args{"-NoProfile", "-NoLogo", "-NoExit", "-EncodedCommand", encoded}),
            (Args{"-NoProfile", "-NoLogo", "-NoExit"}));
  EXPECT_EQ(shell_prefix_args("/bin/bash", Args{"--login", "-i", "-c", std::string(kShortWrapperScript), "/bin/bash", "x"}),
            (Args{"--login", "-i"}));
  // Here an unwrapped launch gives no value, unlike in unwrap_launch, so callers can tell "no
  // wrapper" from an empty prefix.
  EXPECT_EQ(shell_prefix_args("/bin/bash", Args{"--login", "-i"}), std::nullopt);
  EXPECT_EQ(shell_prefix_args("/bin/bash", Args{"-c", "ls"}), std::nullopt);
  EXPECT_EQ(shell_prefix_args("pwsh", Args{"-EncodedCommand", "###"}), std::nullopt);
}

TEST(ShellWrappers, ProfileCliReaderIsStrict) {
  using nlohmann::ordered_json;
  EXPECT_EQ(read_profile_cli(ordered_json::parse(R"({"program":"a","args":["b"]})")).value(), (ProfileCli{"a", {"b"}}));
  // An array is read by position, program first and then the arguments.
  EXPECT_EQ(read_profile_cli(ordered_json::parse(R"(["a",[]])")).value(), (ProfileCli{"a", {}}));
  // The messages are compared in full, so their wording is part of what must stay the same.
  EXPECT_EQ(read_profile_cli(ordered_json::parse(R"({"program":"a"})")).error().message, "missing field `args`");
  EXPECT_EQ(read_profile_cli(ordered_json::parse(R"({"program":"a","args":[],"x":1})")).error().message,
            "unknown field `x`, expected `program` or `args`");
  EXPECT_EQ(read_profile_cli(ordered_json::parse(R"({"program":1,"args":[]})")).error().message,
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace qm::terminal
