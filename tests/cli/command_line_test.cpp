/*
 * Runs argument lists through parse_cli_args and checks which of four outcomes comes back: launch
 * settings, a help request, a version request or an error with its exact text. One table holds the
 * inputs and expectations, and one loop walks it, putting a program name in front of each list
 * before parsing. Lists that are accepted go through parse_launch_args as well, which must accept
 * them too.
 */
#include "shell/cli/command_line.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

// The loop checks an outcome only when its field is set, so a row that sets none would test no
// more than acceptance.
struct Case {
  std::vector<std::string> args;  // after the program path
  // Exactly one of these is set.
  std::optional<LaunchArgs> launch = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  bool help = false;
  bool version = false;
};

// These helpers name one member and leave the rest at their defaults, so a row also fails if the
// parser sets a second option. with_path("") is a path that is present but empty, unlike
// LaunchArgs{}, which has none.
LaunchArgs with_path(std::string p) { return {.path = std::filesystem::path(std::move(p))}; }
LaunchArgs with_agent(std::string a) { return {.agent = std::move(a)}; }
LaunchArgs with_panel(std::string p) { return {.panel = std::move(p)}; }
LaunchArgs with_settings(std::string s) { return {.settings = std::move(s)}; }

// The brackets keep argument borders visible: {"cl aude"} prints as [cl aude], {"cl", "aude"} as
// [cl][aude], and a single empty argument as [].
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Order decides many rows. {"a", "b", "-h"} fails at 'b' before help is reached, while {"-h", "a",
// "b"} is already help at its first argument. Repeats differ by option: a later agent or settings
// page replaces the earlier one, the same panel may be named twice, and two different panels are
// an error.
TEST(CommandLine, OutcomesAndErrorTable) {
  // 64 characters is the longest agent name accepted; 65 is the first length refused.
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  const std::vector<Case> cases = {
      {.args = {}, .launch = LaunchArgs{}},
      {.args = {"a", "b"}, .error = "Only one path can be opened at a time (got 'b')."},
      {.args = {"a", "b", "-h"}, .error = "Only one path can be opened at a time (got 'b')."},
      {.args = {"-h", "a", "b"}, .help = true},
      {.args = {"--help", "--bogus"}, .help = true},
      {.args = {"-v"}, .version = true},
      {.args = {"-V"}, .version = true},
      {.args = {"--version", "-h"}, .version = true},
      {.args = {"--", "-t"}, .launch = with_path("-t")},
      {.args = {"--", "-h"}, .launch = with_path("-h")},
      {.args = {"--", "a", "b"}, .error = "Only one path can be opened at a time (got 'b')."},
      {.args = {"/work\""}, .launch = with_path("/work")},
      {.args = {""}, .launch = with_path("")},
      {.args = {"-t"}, .launch = LaunchArgs{.terminal = true}},
      {.args = {"--terminal", "x"}, .launch = LaunchArgs{.path = "x", .terminal = true}},
      {.args = {"--terminal=1"}, .error = "--terminal does not take a value."},
      {.args = {"--git=1"}, .error = "--git does not take a value."},
      {.args = {"-t=1"}, .error = "Unknown option '-t=1'. Run quillmere --help."},
      {.args = {"-x"}, .error = "Unknown option '-x'. Run quillmere --help."},
      // Agent names.
      {.args = {"-a"}, .error = "--agent needs a CLI name, such as --agent claude."},
      {.args = {"-a", "--git"}, .error = "--agent needs a CLI name, such as --agent claude."},
      {.args = {"-a", ""}, .error = "'' is not an agent CLI name."},
      {.args = {"--agent="}, .error = "'' is not an agent CLI name."},
      {.args = {"--agent=-x"}, .error = "'-x' is not an agent CLI name."},
      {.args = {"--agent", name64}, .launch = with_agent(name64)},
      {.args = {"--agent", name65}, .error = "'" + name65 + "' is not an agent CLI name."},
      {.args = {"-a", "my.cli_2-x"}, .launch = with_agent("my.cli_2-x")},
      {.args = {"-a", "2x"}, .launch = with_agent("2x")},
      {.args = {"-a", "_x"}, .error = "'_x' is not an agent CLI name."},
      {.args = {"-a", "cl aude"}, .error = "'cl aude' is not an agent CLI name."},
      {.args = {"-a", "claude", "--agent=codex"}, .launch = with_agent("codex")},
      // Settings pages.
      {.args = {"--settings"}, .launch = with_settings("")},
      {.args = {"--settings=providers"}, .launch = with_settings("providers")},
      {.args = {"--settings=a_b"}, .error = "'a_b' is not a Settings page."},
      {.args = {"--settings=plugins", "--settings"}, .launch = with_settings("")},
      // Panels.
      {.args = {"--git", "--git"}, .launch = with_panel("git")},
      {.args = {"--git", "--files"}, .error = "Choose one panel: --files, --git or --calendar."},
      {.args = {"---git"}, .launch = with_panel("git")},
      {.args = {"--calendar"}, .launch = with_panel("calendar")},
      {.args = {"-git"}, .error = "Unknown option '-git'. Run quillmere --help."},
      {.args = {"--Git"}, .error = "Unknown option '--Git'. Run quillmere --help."},
      // The first error ends the scan, even before help.
      {.args = {"--Git", "-h"}, .error = "Unknown option '--Git'. Run quillmere --help."},
      {.args = {"proj", "-t", "-a", "claude", "--files", "--settings=x-1"},
       .launch = LaunchArgs{.path = "proj", .terminal = true, .agent = "claude", .panel = "files", .settings = "x-1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"quillmere"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto got = parse_cli_args(argv);
    // The trace lasts until the end of this pass, so a failure below names the row it came from.
    SCOPED_TRACE(describe(c.args));
    if (c.error) {
      // A failed ASSERT leaves the whole test, so later rows do not run; it has to come before
      // error() is read.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (c.help) {
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(*got));
    }
    if (c.version) {
      EXPECT_TRUE(std::holds_alternative<VersionRequested>(*got));
    }
    if (c.launch) {
      // std::get throws when the variant holds another alternative, so the kind is checked first.
      ASSERT_TRUE(std::holds_alternative<LaunchArgs>(*got));
      EXPECT_EQ(std::get<LaunchArgs>(*got), *c.launch);
    }
    // A second launch's list is read by the same rules.
    auto again = parse_launch_args(argv);
    // Error rows have left the loop by now, so this requires acceptance, for help and version rows
    // too; the parsed contents are not compared.
    EXPECT_EQ(again.has_value(), got.has_value());
  }
}

}  // namespace
}  // namespace qm::shell
