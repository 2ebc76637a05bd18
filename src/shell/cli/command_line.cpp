/*
 * Walks an argument list once, left to right, and ends with a filled LaunchArgs, a request for
 * help or version, or a failure sentence. The set_ helpers check one value each and store it in
 * the LaunchArgs being built. The first error, or the first help or version flag, ends the walk
 * and drops what was gathered before it. The disk is not touched: a path stays as written for
 * resolve_launch_path. cli_print_info runs the same parse but acts on the help and version
 * outcomes alone.
 */
#include "shell/cli/command_line.h"

#include <cstdio>
#include <string_view>

#include "core/paths.h"

namespace qm::shell {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A name has 1 to 64 characters and starts with a letter or digit: "claude" passes, ".x" and "a/b"
// do not. The empty test must stay ahead of front(), which is undefined on an empty view.
Status set_agent(LaunchArgs& out, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && is_ascii_alnum(name.front());
  for (char c : name) ok = ok && (is_ascii_alnum(c) || c == '.' || c == '_' || c == '-');
  if (!ok) return fail("'" + std::string(name) + "' is not an agent CLI name.");
  out.agent = std::string(name);
  return {};
}

// An empty page passes the loop, so "--settings=" stores the same empty text as plain
// "--settings".
Status set_settings(LaunchArgs& out, std::string_view page) {
  for (char c : page)
    if (!is_ascii_alnum(c) && c != '-') return fail("'" + std::string(page) + "' is not a Settings page.");
  out.settings = std::string(page);
  return {};
}

// Receives each dash option the parser did not match itself, so unknown options get their message
// here too. "-git" strips to a known name but is still refused for its single dash.
Status set_panel(LaunchArgs& out, const std::string& arg) {
  std::string_view rest = arg;
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  bool known = rest == "files" || rest == "git" || rest == "calendar";
  if (!known || !arg.starts_with("--")) return fail("Unknown option '" + arg + "'. Run quillmere --help.");
  // Repeating one panel is accepted ("--git --git"); two different ones fail.
  if (out.panel && *out.panel != rest) return fail("Choose one panel: --files, --git or --calendar.");
  out.panel = std::string(rest);
  return {};
}

}  // namespace

Result<CliOutcome> parse_launch_args(std::span<const std::string> args) {
  LaunchArgs out;
  bool positional_only = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The empty test guards front() and makes an empty argument count as a path. After "--"
    // everything is a path, so "-- -notes.md" opens a file whose name starts with a dash.
    if (positional_only || arg.empty() || arg.front() != '-') {
      if (out.path) return fail("Only one path can be opened at a time (got '" + arg + "').");
      std::string path = arg;
      if (path.ends_with('"')) path.pop_back();
      out.path = std::filesystem::path(path);
      continue;
    }
    auto eq = arg.find('=');
    // Only the long form takes "=": "-a=claude" falls through and ends as an unknown option in
    // set_panel.
    if (eq != std::string::npos && eq >= 2 && arg.starts_with("--")) {
      std::string name = arg.substr(0, eq);
      std::string_view value = std::string_view(arg).substr(eq + 1);
      if (name == "--agent") TRY_STATUS(set_agent(out, value));
      else if (name == "--settings") TRY_STATUS(set_settings(out, value));
      else return fail(name + " does not take a value.");
      continue;
    }
    if (arg == "--") {
      positional_only = true;
    } else if (arg == "-h" || arg == "--help") {
      // Returning here leaves later arguments unread: "--help --bogus" prints help, while "--bogus
      // --help" fails.
      return HelpRequested{};
    } else if (arg == "-v" || arg == "-V" || arg == "--version") {
      return VersionRequested{};
    } else if (arg == "-t" || arg == "--terminal") {
      out.terminal = true;
    } else if (arg == "-a" || arg == "--agent") {
      // An empty next argument counts as a name, so that set_agent refuses it with its own
      // sentence.
      bool has_name = i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-');
      if (!has_name) return fail("--agent needs a CLI name, such as --agent claude.");
      // The increment consumes the name; without it the next round would read the name as the
      // path.
      TRY_STATUS(set_agent(out, args[++i]));
    } else if (arg == "--settings") {
      // No page is taken from the next argument: in "--settings providers" the word becomes the
      // path.
      out.settings = std::string();
    } else {
      TRY_STATUS(set_panel(out, arg));
    }
  }
  return out;
}

Result<CliOutcome> parse_cli_args(std::span<const std::string> args) { return parse_launch_args(args); }

const std::string& help_text() {
  static const std::string text = std::string(kProductName) + " " + kVersion + "\n" +
      "Your coding agents, terminals, files and Git in one desktop workspace.\n"
      "\n"
      "Usage: quillmere [path] [options]\n"
      "\n"
      "  quillmere                   Open Quillmere, or bring it to the front\n"
      "  quillmere .                 Open this folder as a project\n"
      "  quillmere notes.md          Open a file in the editor, inside its project\n"
      "  quillmere -a claude         Start Claude Code in this folder\n"
      "  quillmere ~/app -t --git    Open a project with a new terminal and the Git panel\n"
      "\n"
      "Options:\n"
      "  -t, --terminal          Open a new terminal in the folder (default: this folder)\n"
      "  -a, --agent <cli>       Start an installed agent CLI there: claude, codex, gemini,\n"
      "                          pi, opencode, or any CLI listed in Quillmere's New menu\n"
      "      --files             Show the Files panel\n"
      "      --git               Show the Git panel\n"
      "      --calendar          Show scheduled tasks\n"
      "      --settings[=page]   Open Settings, e.g. --settings=providers or --settings=plugins\n"
      "  -v, --version           Print the version\n"
      "  -h, --help              Print this help\n";
  return text;
}

std::string version_line() { return std::string("quillmere ") + kVersion + "\n"; }

namespace {
void write_stdout(const std::string& text) {
  // Writes by length, and the flush sends the text out at once instead of leaving it in the stdio
  // buffer.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

bool cli_print_info(std::span<const std::string> args) {
  auto outcome = parse_cli_args(args);
  // A false answer does not mean the arguments are valid: a parse error and an ordinary launch
  // look alike here.
  if (!outcome) return false;
  if (std::holds_alternative<HelpRequested>(*outcome)) {
    write_stdout(help_text());
    return true;
  }
  if (std::holds_alternative<VersionRequested>(*outcome)) {
    write_stdout(version_line());
    return true;
  }
  return false;
}

}  // namespace qm::shell
